#pragma once

#include <map>
#include <string>
#include <vector>

namespace kavro::testing {

/// What a finished child process left behind.
struct ProcessResult {
  int status = -1;  ///< exit status, or -1 when it did not exit normally
  std::string out;  ///< everything it wrote on standard output
  std::string err;  ///< everything it wrote on standard error
};

/// Runs `program` with `args` (argv[0] is `program` unless `argv0` is given), with the current
/// environment changed by `env` (an empty value removes the variable), `input` on standard
/// input, in `workDir` when not empty. Waits for it to end.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& input = "", const std::string& workDir = "",
                         const std::string& argv0 = "");

/// An environment change for RunProcess/RunKavro that hides the caller's token and service
/// address, so a run depends only on its flags.
inline const std::map<std::string, std::string> kNoToken = {{"KTOKEN", ""}, {"KAVRO_API_URL", ""}};

/// Runs the built kavro binary.
ProcessResult RunKavro(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& input = "", const std::string& workDir = "");

}  // namespace kavro::testing
