#include "company/input.hpp"

#include <utility>

#include "base/text.hpp"

namespace kavro::company {

std::string transformId(std::string_view id) { return std::string(base::TrimSpace(id)); }

common::InputProcessor NewCompanyInputProcessor(std::string inputFile,
                                                std::string defaultReportStatus, bool silent,
                                                base::Duration pbRefreshRate) {
  common::InputProcessor processor;
  processor.TransformId = transformId;
  processor.Silent = silent;
  processor.InputFile = std::move(inputFile);
  processor.MatchFieldName = "kavroId";
  processor.DefaultReportStatus = std::move(defaultReportStatus);
  processor.PBRefreshRate = pbRefreshRate;
  return processor;
}

}  // namespace kavro::company
