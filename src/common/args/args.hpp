#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.hpp"

namespace kavro::cli {
class App;
class Command;
class Option;
}  // namespace kavro::cli

namespace kavro::common {

/// What every command receives of the global options. The members refer to the parser's option
/// storage, which lives for the whole run and is read-only once parsing is done.
struct GlobalArgs {
  const std::string& Token;
  const bool& Silent;
  const std::string& Version;
  const std::string& BaseUrl;
  const base::Duration& PBRefreshRate;
  const base::Duration& RequestRetryInterval;
  /// The request trace on standard error: 0 none, 1 a line per request, 2 also the header
  /// fields and the start of the bodies (--debug, KAVRO_DEBUG).
  const std::int64_t& DebugLevel = kNoTrace;

 private:
  static constexpr std::int64_t kNoTrace = 0;
};

/// The value of a switch that a record's command does not declare.
inline constexpr bool kSwitchOff = false;

/// The first part of every per-command record. `Input`, `Output` and `Report` are null where the
/// command has no such option.
struct CommonArgs {
  const common::GlobalArgs& GlobalArgs;
  const std::string* Input = nullptr;
  const std::string* Output = nullptr;
  const std::string* Report = nullptr;
};

struct DownloadArgs : CommonArgs {
  const std::vector<std::string>& Packages;
  const std::int64_t& PageSize;
  /// Whether `Output` and `Report` are the default names made from the start time, which two
  /// runs started in the same second share: the run then claims a free name of that form.
  const bool& DefaultOutput = kSwitchOff;
  const bool& DefaultReport = kSwitchOff;
  /// The closing summary as one JSON document on standard output, and nothing else there.
  const bool& Json = kSwitchOff;
};

struct UploadArgs : CommonArgs {
  const std::string& Portfolio;
  const bool& AppendMode;
  const std::string& VersionId;
  const bool& ForceDelete;
  const std::int64_t& UploadMaxBytes;
  /// Reads and checks the input and writes its report without changing the collection.
  const bool& DryRun = kSwitchOff;
  /// The closing summary as one JSON document on standard output, and nothing else there.
  const bool& Json = kSwitchOff;
};

struct StatusArgs : CommonArgs {
  const std::string& Portfolio;
  /// The answer as one JSON document on standard output instead of the text.
  const bool& Json = kSwitchOff;
};

struct ListVersionsArgs : CommonArgs {
  const std::string& Portfolio;
  const bool& AllVersions;
  const bool& Json = kSwitchOff;  ///< as in StatusArgs
};

struct VersionCountArgs : CommonArgs {
  const std::string& Portfolio;
  const std::string& Version;
  const bool& Json = kSwitchOff;  ///< as in StatusArgs
};

struct ChangeActiveVersionArgs : CommonArgs {
  const std::string& Portfolio;
  const std::string& Version;
};

struct ChangeVersionStatusArgs : CommonArgs {
  const std::string& Portfolio;
  const std::string& Version;
  const std::string& Status;
};

/// Makes `option` a text option holding a collection or version id and returns its storage.
/// The parser refuses "", "." and "..": they name nothing, and a dot segment would change the
/// path of the address the id goes into. "" passes when `emptyMeansAbsent`.
const std::string& IdFlag(cli::Option& option, bool emptyMeansAbsent);

/// A declared command and the record its options fill.
template <typename Args>
struct Declared {
  cli::Command& command;
  Args args;
};

/// Declares `--json` on `command`: its result as one JSON document on standard output.
const bool& JsonFlag(cli::Command& command);

/// The local time now as "20240307_090502".
std::string GetTimeStamp();

/// Declares `--report`/`-r` with the default "report_<stamp>.json".
const std::string& DeclareReportFlag(cli::Command& command, const std::string& stamp);

/// Declares the global options on the application. `version` must outlive the run.
GlobalArgs SetupGlobalArgs(cli::App& app, const std::string& version);

}  // namespace kavro::common
