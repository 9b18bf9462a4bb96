/*
 * Builds the company input processor with a key transform that trims white space around each
 * identifier.
 */
#include "company/input.hpp"

#include <utility>

#include "base/text.hpp"

namespace kavro::company {

std::string_view transformId(std::string_view id) { return base::TrimSpace(id); }

common::InputProcessor NewCompanyInputProcessor(std::string inputFile,
                                                std::string defaultReportStatus, bool silent,
                                                base::Duration pbRefreshRate) {
  // The transform is passed as a plain function, and the file name and default status are moved
  // into the processor.
  return common::NewInputProcessor(transformId, std::move(inputFile),
                                   std::move(defaultReportStatus), silent, pbRefreshRate);
}

}  // namespace kavro::company
