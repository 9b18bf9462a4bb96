/*
 * Declares the options shared by every command and the helpers that the per-command declarations
 * use. SetupGlobalArgs registers the global flags, checks the retry interval and settles the token
 * after parsing. It returns references into the parser's storage, which fill in once parsing runs.
 * IdFlag, JsonFlag and DeclareReportFlag each add one option to a command and return its storage,
 * and GetTimeStamp supplies the stamp for default file names.
 */
#include "common/args/args.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "common/request/config.hpp"
#include "common/request/token.hpp"

namespace kavro::common {

namespace {

// Settles the token once every value is in. The command line wins over the environment, and
// a token typed and a token file typed together leave no way to tell which one was meant.
base::Error resolveToken(std::string& token, const cli::Option& tokenFlag,
                         const std::string& tokenFile, const cli::Option& tokenFileFlag) {
  // Both typed on the command line is refused outright. KTOKEN and KTOKEN_FILE from the
  // environment do not count as typed here.
  if (tokenFlag.typed() && tokenFileFlag.typed()) {
    return base::Error::Msg("flags --token and --token-file cannot be used together");
  }
  // A typed --token wins over everything else, including a KTOKEN_FILE set in the environment.
  if (tokenFlag.typed()) return {};
  // The value from KTOKEN is kept unless --token-file was typed. For example, KTOKEN=abc with
  // --token-file f reads f and replaces abc.
  if (!tokenFileFlag.typed() && !token.empty()) return {};  // KTOKEN
  if (tokenFile.empty()) return {};
  // The path "-" reads from standard input, as the help for the flag states.
  return ReadTokenFile(tokenFile, std::cin, token);
}

}  // namespace

GlobalArgs SetupGlobalArgs(cli::App& app, const std::string& version) {
  cli::Option& tokenFlag =
      app.Flag("token",
               "API token to use for the HTTP requests. You can also specify it through the "
               "KTOKEN environment variable")
          .Short('t')
          .Envar("KTOKEN")
          .Required();
  std::string& token = tokenFlag.String();
  // Every local user can read a typed token in the process list; a file or KTOKEN cannot be.
  cli::Option& tokenFileFlag =
      app.Flag("token-file",
               "Read the API token from the first line of this file (\"-\": from standard "
               "input). Prefer it, or KTOKEN, to --token, whose value other local users can see "
               "in the process list")
          .Envar("KTOKEN_FILE")
          .PlaceHolder("PATH");
  const std::string& tokenFile = tokenFileFlag.String();
  // With this, a token file satisfies the Required() set on --token, so a run that gives only
  // --token-file or KTOKEN_FILE is not refused by the parser.
  tokenFlag.RequiredUnless(tokenFileFlag);
  // The hook captures references to the option storage, which lives as long as the app. The token
  // is therefore settled only after every flag and variable has been read.
  app.AfterParse([&token, &tokenFlag, &tokenFile, &tokenFileFlag] {
    return resolveToken(token, tokenFlag, tokenFile, tokenFileFlag);
  });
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
  const std::int64_t& debugLevel =
      app.Flag("debug",
               "Trace every request on standard error: method, address (token masked), status, "
               "bytes, time and attempt; 2 adds the header fields and the first 2 KiB of bodies")
          .Envar("KAVRO_DEBUG")
          .Hidden()
          .Level();
  // Zero is accepted, meaning no wait. A negative value such as "-1s" is refused, and the message
  // names the flag and quotes the value.
  retryFlag.Validate([&retryInterval](const cli::Option& option) -> base::Error {
    if (retryInterval >= base::Duration::zero()) return {};
    return base::Error::Msg(fmt::format("invalid value {} for flag --{}: a wait cannot be negative",
                                        base::Quote(base::FormatDuration(retryInterval)),
                                        option.name()));
  });
  return GlobalArgs{token, silent, version, baseUrl, refreshRate, retryInterval, debugLevel};
}

const std::string& IdFlag(cli::Option& option, bool emptyMeansAbsent) {
  const std::string& id = option.String();
  option.Validate([&id, emptyMeansAbsent](const cli::Option& self) -> base::Error {
    // Case by case: "" fails unless emptyMeansAbsent is true, while "." and ".." always fail. Any
    // other text, "a.b" included, passes.
    if ((!id.empty() || emptyMeansAbsent) && id != "." && id != "..") return {};
    return base::Error::Msg(
        fmt::format(R"(invalid value {} for flag --{}: an id cannot be empty, "." or "..")",
                    base::Quote(id), self.name()));
  });
  return id;
}

const bool& JsonFlag(cli::Command& command) {
  return command
      .Flag("json",
            "Print the result as one JSON document on standard output, and nothing else there")
      .Bool();
}

const std::string& DeclareReportFlag(cli::Command& command, const std::string& stamp) {
  return command.Flag("report", "File where to write the report.")
      .Short('r')
      .Default("report_" + stamp + ".json")
      .PlaceHolder("report_<NOW>.json")
      .String();
}

std::string GetTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The time is taken once and converted with localtime_r, which writes into the local `tm`
  // struct. tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 below.
  localtime_r(&now, &local);
  return fmt::format("{}{:02}{:02}_{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace kavro::common
