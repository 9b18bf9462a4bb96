#include "common/args/args.hpp"

#include <fmt/format.h>

#include <ctime>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "common/request/config.hpp"

namespace kavro::common {

GlobalArgs SetupGlobalArgs(cli::App& app, const std::string& version) {
  const std::string& token =
      app.Flag("token",
               "API token to use for the HTTP requests. You can also specify it through the "
               "KTOKEN environment variable")
          .Short('t')
          .Envar("KTOKEN")
          .Required()
          .String();
  const bool& silent =
      app.Flag("silent", "Silent mode, don't print on the terminal.").Short('s').Bool();
  const std::string& baseUrl = app.Flag("baseUrl", "for testing, can use a different api url")
                                   .Default(kDefaultBaseUrl)
                                   .Envar("KAVRO_API_URL")
                                   .Hidden()
                                   .String();
  const base::Duration& refreshRate =
      app.Flag("pb-refresh-rate", "How often to refresh the progress bar, default: 1s")
          .Default("1s")
          .Duration();
  cli::Option& retryFlag =
      app.Flag("retry-interval",
               "How much time to wait before retrying an API request, default: 1s")
          .Default("1s");
  const base::Duration& retryInterval = retryFlag.Duration();
  retryFlag.Validate([&retryInterval](const cli::Option& option) -> base::Error {
    if (retryInterval >= base::Duration::zero()) return {};
    return base::Error::Msg(fmt::format("invalid value {} for flag --{}: a wait cannot be negative",
                                        base::Quote(base::FormatDuration(retryInterval)),
                                        option.name()));
  });
  return GlobalArgs{token, silent, version, baseUrl, refreshRate, retryInterval};
}

const std::string& IdFlag(cli::Option& option, bool emptyMeansAbsent) {
  const std::string& id = option.String();
  option.Validate([&id, emptyMeansAbsent](const cli::Option& self) -> base::Error {
    if ((!id.empty() || emptyMeansAbsent) && id != "." && id != "..") return {};
    return base::Error::Msg(
        fmt::format(R"(invalid value {} for flag --{}: an id cannot be empty, "." or "..")",
                    base::Quote(id), self.name()));
  });
  return id;
}

namespace {

const std::string& portfolio(cli::Command& command, const char* help) {
  return IdFlag(command.Flag("customer-portfolio", help).Short('c').Required(), false);
}

const std::string& versionId(cli::Command& command, const char* help) {
  return IdFlag(command.Flag("version-id", help).Short('v').Required(), false);
}

constexpr const char* kPortfolioHelp = "portfolio name";
constexpr const char* kTargetVersionHelp = "version to make active, as printed by list-version";

}  // namespace

Declared<StatusArgs> SetupStatusArgs(cli::Command& parent, const GlobalArgs& global) {
  cli::Command& command = parent.Sub(
      "status",
      "Get status info for a portfolio. (QUEUED, MATCHING, MATCHING_DONE, WRITING, SYNC)");
  const std::string& name = portfolio(command, "portfolio name (collection Id)");
  return {command, StatusArgs{{global}, name}};
}

Declared<ListVersionsArgs> SetupListVersionsArgs(cli::Command& parent, const GlobalArgs& global) {
  cli::Command& command = parent.Sub("list-versions", "Get list of versions for a portfolio.");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const bool& all =
      command.Flag("all-versions", "Print all versions, also the deleted ones").Short('a').Bool();
  return {command, ListVersionsArgs{{global}, name, all}};
}

Declared<VersionCountArgs> SetupCountArgs(cli::Command& parent, const GlobalArgs& global) {
  cli::Command& command = parent.Sub("count", "Get count info for a custom data version");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const std::string& version = versionId(command, "custom data version id");
  return {command, VersionCountArgs{{global}, name, version}};
}

Declared<ChangeActiveVersionArgs> SetupChangeActiveVersionArgs(cli::Command& parent,
                                                               const GlobalArgs& global) {
  cli::Command& command =
      parent.Sub("change-active-version", "Change active version for a portfolio.");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const std::string& version = versionId(command, kTargetVersionHelp);
  return {command, ChangeActiveVersionArgs{{global}, name, version}};
}

Declared<ChangeVersionStatusArgs> SetupChangeVersionStatusArgs(cli::Command& parent,
                                                               const GlobalArgs& global) {
  cli::Command& command = parent.Sub("change-version-status", "Change version status");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const std::string& version = versionId(command, kTargetVersionHelp);
  const std::string& status = command.Flag("status", "status of new version [new/enabled/deleted]")
                                  .Required()
                                  .Suggest({"new", "enabled", "deleted"})
                                  .String();
  return {command, ChangeVersionStatusArgs{{global}, name, version, status}};
}

std::string GetTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{}{:02}{:02}_{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace kavro::common
