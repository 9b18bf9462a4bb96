/*
 * Checks a run's paths pairwise before anything is written and returns the first clash as an
 * error: output against input, report against input, output against report, then the retry list
 * against input and output. Plain paths are compared through base::SameFile, and anything against
 * the output through IsOutputFile, which also takes pageSize so that each page is covered.
 */
#include "common/output/run_files.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "common/output/paged.hpp"

namespace kavro::common {

base::Error CheckRunFiles(const std::string& input, const std::string* output,
                          std::int64_t pageSize, const std::string& report,
                          const std::string& retryList) {
  if (output != nullptr && IsOutputFile(*output, pageSize, input)) {
    return base::Error::Msg(
        fmt::format("the output file {} would overwrite the input file {}", *output, input));
  }
  if (base::SameFile(report, input)) {
    return base::Error::Msg(
        fmt::format("the report file {} would overwrite the input file {}", report, input));
  }
  if (output != nullptr && IsOutputFile(*output, pageSize, report)) {
    return base::Error::Msg(fmt::format(
        "the report file {} and the output file {} would overwrite each other", report, *output));
  }
  // An empty retryList means the command keeps no list, so its two checks are skipped and the run
  // passes.
  if (retryList.empty()) return {};
  // A run fed the list of an earlier run with the same report would replace the list it reads
  // and, once done, remove it.
  if (base::SameFile(retryList, input)) {
    return base::Error::Msg(
        fmt::format("the retry list {} would overwrite the input file {}: give another --report",
                    retryList, input));
  }
  if (output != nullptr && IsOutputFile(*output, pageSize, retryList)) {
    return base::Error::Msg(fmt::format(
        "the retry list {} and the output file {} would overwrite each other", retryList, *output));
  }
  return {};
}

}  // namespace kavro::common
