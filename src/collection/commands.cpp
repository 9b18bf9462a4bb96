/*
 * Declares the five commands on one collection's versions and runs them against the service. Each
 * DeclareX adds a subcommand with its flags under the type's command. withEntry then attaches a
 * runner that builds the configuration from the parsed global options and calls ExecuteX with the
 * type's docType. The three queries hand RunWithJson two lambdas that share a local answer and an
 * `answered` flag: the first prints the header, makes the call and, without --json, prints text,
 * while the second renders the JSON document from that answer once the flag is set. The two
 * changes report through changeOutcome.
 */
#include "collection/commands.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/json/write.hpp"
#include "base/outcome.hpp"
#include "cli/command.hpp"
#include "common/collection_type.hpp"
#include "common/output/run_result.hpp"
#include "common/request/config.hpp"
#include "common/request/customdata.hpp"
#include "common/request/token.hpp"

namespace kavro::collection {
namespace {

// Standard ANSI colour sequences: cyan, yellow and red start a colour, and kReset ends it so the
// padding and version after the status stay plain.
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kReset = "\x1b[0m";

// Status names are compared exactly: "Deleted" is not "deleted" and gets no colour.
const char* statusColour(const std::string& status) {
  if (status == "new") return kCyan;
  if (status == "enabled") return kYellow;
  if (status == "deleted") return kRed;
  // Any other status gets no start sequence, yet versionLine still appends kReset after it when
  // colours are on.
  return "";
}

std::string versionLine(const common::ListVersionsResponseVersion& version, bool colours) {
  // Pads the status to a column. With "enabled" (7 characters) the padding is 3, so "(enabled)"
  // plus padding fills 12 characters after the marker. Statuses of 10 or more characters get no
  // padding, and the comparison keeps the unsigned subtraction from wrapping.
  size_t padding = version.Status.size() < 10 ? 10 - version.Status.size() : 0;
  // An active version is marked "* " and the others get two spaces, so the marker column keeps its
  // width.
  return fmt::format("{}{}({}){}{}{}\n", version.Active ? "* " : "  ",
                     colours ? statusColour(version.Status) : "", version.Status,
                     colours ? kReset : "", std::string(padding, ' '), version.Version);
}

// The documents of --json: keys sorted, as in every JSON file the program writes.

// RFC 3339 with the answer's own offset, a fraction only when it has one.
std::string rfc3339(const base::json::DateTime& time) {
  // Every field is zero-padded, the year to four digits and the rest to two.
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", time.year, time.month,
                                 time.day, time.hour, time.minute, time.second);
  // The nanoseconds are printed as nine digits with trailing zeros dropped: 500000000 gives ".5"
  // and 1230 gives ".00000123". The loop always stops, because a non-zero value has a non-zero
  // digit.
  if (time.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", time.nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  // A zero offset is written as Z. Otherwise the sign comes from the offset and its magnitude is
  // split into hours and minutes, so -330 gives "-05:30".
  if (time.offsetMinutes == 0) return text + "Z";
  const int offset = time.offsetMinutes < 0 ? -time.offsetMinutes : time.offsetMinutes;
  return text +
         fmt::format("{}{:02}:{:02}", time.offsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

void timeOrNull(base::json::Writer& writer, std::string_view key,
                const std::optional<base::json::DateTime>& time) {
  // The key is written in both cases, so an absent time shows as an explicit null and the object
  // always has the same keys.
  writer.Key(key);
  if (time) {
    writer.String(rfc3339(*time));
  } else {
    writer.Raw("null");
  }
}

// {"collection": id, "status": the first item, or null when the list is empty}.
std::string statusJson(const std::string& collection,
                       const std::vector<common::ProgressResponseItem>& items) {
  base::json::Writer writer(2);
  writer.BeginObject().Key("collection").String(collection).Key("status");
  // An empty list gives "status": null rather than an empty object. Otherwise only the first item
  // is rendered, matching the text output.
  if (items.empty()) {
    writer.Raw("null");
  } else {
    const common::ProgressResponseItem& item = items.front();
    writer.BeginObject();
    // The keys are written by hand in alphabetical order (ended, lag, started, status,
    // total_items, type, upload_type), so a new key must be slotted in at its sorted place.
    timeOrNull(writer, "ended", item.Ended);
    writer.Key("lag").Int(item.Lag);
    timeOrNull(writer, "started", item.Started);
    writer.Key("status").String(item.Status).Key("total_items").Int(item.TotalItems);
    writer.Key("type").String(item.Type).Key("upload_type").String(item.UploadType);
    writer.EndObject();
  }
  writer.EndObject();
  // The document ends with a newline so it prints as a full line.
  return writer.take() + "\n";
}

// {"active": the active version or null, "collection": {...}, "versions": [...]}, the versions
// in the order of the answer, those in status "deleted" only with `all`.
std::string versionsJson(const common::ListVersionsResponseItem& item, bool all) {
  base::json::Writer writer(2);
  writer.BeginObject().Key("active");
  // The first version with Active set is reported. If the answer marks several, the later ones
  // still show "active": true in the array but are not named at the top.
  const common::ListVersionsResponseVersion* active = nullptr;
  for (const common::ListVersionsResponseVersion& version : item.Versions) {
    if (version.Active && active == nullptr) active = &version;
  }
  if (active != nullptr) {
    writer.String(active->Version);
  } else {
    writer.Raw("null");
  }
  // id, label and type are the collection's own fields, again in sorted order, as are the
  // top-level keys active, collection and versions.
  writer.Key("collection").BeginObject();
  writer.Key("id").String(item.Id).Key("label").String(item.Label).Key("type").String(item.Type);
  writer.EndObject();
  writer.Key("versions").BeginArray();
  for (const common::ListVersionsResponseVersion& version : item.Versions) {
    // This is the same filter as the text listing, so --all-versions decides both outputs. The
    // top-level active field is chosen before filtering, so it can name a deleted version that is
    // absent from the array.
    if (!all && version.Status == "deleted") continue;
    writer.BeginObject();
    // Raw writes bare JSON booleans rather than strings.
    writer.Key("active").Raw(version.Active ? "true" : "false");
    writer.Key("status").String(version.Status).Key("version").String(version.Version);
    writer.EndObject();
  }
  writer.EndArray().EndObject();
  return writer.take() + "\n";
}

std::string countJson(const common::VersionCountResponseItem& item) {
  base::json::Writer writer(2);
  // The collection's id goes under "collection", and the keys again follow alphabetical order.
  writer.BeginObject().Key("collection").String(item.Id).Key("count").Int(item.Count);
  writer.Key("label").String(item.Label).Key("type").String(item.Type);
  writer.Key("version").String(item.Version).EndObject();
  return writer.take() + "\n";
}

// The header, then the client of the collection calls (no lookups, so no item keys).
common::KavroApiClient openCollection(const common::KAConf& conf, const common::GlobalArgs& global,
                                      const std::string& collectionType, base::Console& console) {
  // The header is printed before the client is made, so it precedes anything the call prints.
  common::PrintHeader(console, global, "\n");
  return common::NewKavroApiClient(conf, console, "", collectionType);
}

// A change's outcome: its error on standard output, or the success line `done`, which names
// what changed as the user typed it and shows also when silent.
base::Outcome changeOutcome(const base::Error& err, base::Console& console,
                            const std::string& done) {
  // On error the `done` line is not printed at all.
  if (err) return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
  console.Out(done);
  return base::Outcome::Success();
}

// The flags every command on a collection's versions names it by.
const std::string& portfolio(cli::Command& command, const char* help) {
  // Both flags are required and return a reference into the parser's storage, which holds a value
  // only once the command line is parsed. Upload passes true to IdFlag to keep an empty version
  // allowed; these pass false.
  return common::IdFlag(command.Flag("customer-portfolio", help).Short('c').Required(), false);
}

const std::string& versionId(cli::Command& command, const char* help) {
  return common::IdFlag(command.Flag("version-id", help).Short('v').Required(), false);
}

constexpr const char* kPortfolioHelp = "portfolio name";
constexpr const char* kTargetVersionHelp = "version to make active, as printed by list-version";

// Attaches `execute` to `declared`'s command. The commands on a collection's versions need only
// the type's name as the service knows it; the run configuration is made from the global options
// once they are parsed. The option record is copied: it only refers to the parser's storage.
template <typename Args>
common::Declared<Args> withEntry(common::Declared<Args> declared,
                                 const common::CollectionType& type,
                                 base::Outcome (*execute)(const common::KAConf&, const Args&,
                                                          const std::string&,
                                                          const base::RunContext&)) {
  // type is captured by reference, so the CollectionType must outlive the command tree, while
  // execute and the option record are held by value. Only type.docType reaches the command.
  declared.command.Runs([&type, execute, args = declared.args](const base::RunContext& run) {
    return execute(common::DefaultConfig(args.GlobalArgs), args, type.docType, run);
  });
  return declared;
}

}  // namespace

common::Declared<common::StatusArgs> DeclareStatus(cli::Command& parent,
                                                   const common::GlobalArgs& global,
                                                   const common::CollectionType& type) {
  cli::Command& command = parent.Sub(
      "status",
      "Get status info for a portfolio. (QUEUED, MATCHING, MATCHING_DONE, WRITING, SYNC)");
  // Unlike the other commands, this help names the value as the collection Id.
  const std::string& name = portfolio(command, "portfolio name (collection Id)");
  const bool& json = common::JsonFlag(command);
  // The braces fill the option record in its field order: the global options, then the name, then
  // the --json flag.
  return withEntry<common::StatusArgs>({command, {{global}, name, json}}, type, &ExecuteStatus);
}

base::Outcome ExecuteStatus(const common::KAConf& conf, const common::StatusArgs& args,
                            const std::string& collectionType, const base::RunContext& run) {
  // progress and answered live here so that the JSON lambda below can read what the command lambda
  // fetched.
  common::ProgressResponse progress;
  bool answered = false;
  auto command = [&](const base::RunContext& shown) {
    // Header, client, one query.
    common::KavroApiClient client =
        openCollection(conf, args.GlobalArgs, collectionType, shown.console);
    if (base::Error err = common::GetStatusForCollection(client, args.Portfolio, progress)) {
      // A failed query leaves answered false, so no JSON document is built and only the error is
      // reported, on standard error.
      return base::Outcome::Failed(err, base::Outcome::Stream::kErr);
    }
    answered = true;
    // With --json the text is skipped, and the document is rendered from progress by the second
    // lambda.
    if (args.Json) return base::Outcome::Success();

    // Only the first item of the requested collection is shown.
    const std::vector<common::ProgressResponseItem>& items = progress.Items[args.Portfolio];
    // An empty list is a success with nothing printed after the header.
    if (items.empty()) return base::Outcome::Success();
    shown.console.Out(fmt::format("Collection: {}\n{}\n", args.Portfolio, items.front().getInfo()));
    return base::Outcome::Success();
  };
  return common::RunWithJson(args.Json, run, command, [&](const base::Outcome&) {
    // When the query failed this returns an empty string instead of a document.
    return answered ? statusJson(args.Portfolio, progress.Items[args.Portfolio]) : std::string();
  });
}

common::Declared<common::ListVersionsArgs> DeclareListVersions(cli::Command& parent,
                                                               const common::GlobalArgs& global,
                                                               const common::CollectionType& type) {
  cli::Command& command = parent.Sub("list-versions", "Get list of versions for a portfolio.");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const bool& all =
      command.Flag("all-versions", "Print all versions, also the deleted ones").Short('a').Bool();
  const bool& json = common::JsonFlag(command);
  return withEntry<common::ListVersionsArgs>({command, {{global}, name, all, json}}, type,
                                             &ExecuteListVersions);
}

base::Outcome ExecuteListVersions(const common::KAConf& conf, const common::ListVersionsArgs& args,
                                  const std::string& collectionType, const base::RunContext& run) {
  common::ListVersionsSchemaResponse answer;
  bool answered = false;
  auto command = [&](const base::RunContext& shown) {
    // Header, client, one query.
    common::KavroApiClient client =
        openCollection(conf, args.GlobalArgs, collectionType, shown.console);
    if (base::Error err = common::GetVersionsForCollection(client, args.Portfolio, answer)) {
      // This failure goes to the log stream with the error's text, unlike status (standard error)
      // and count (standard output).
      return base::Outcome::Failure(base::Outcome::Stream::kLog, err.text());
    }
    answered = true;
    if (args.Json) return base::Outcome::Success();

    // The collection, the title, then each version in the order of the answer.
    const common::ListVersionsResponseItem& item = answer.Item;
    std::string listing = fmt::format("Collection: {} ({})\n", item.Label, item.Id);
    listing += args.AllVersions ? "List of versions: \n" : "List of non-deleted versions:\n";
    // Colours follow the run's surroundings. With colour disabled the lines carry no escape
    // sequences, and only the padding aligns them.
    const bool colours = !shown.surroundings.noColor;
    for (const common::ListVersionsResponseVersion& version : item.Versions) {
      // The filter uses an exact match on "deleted", so a differently cased status is always
      // listed.
      if (!args.AllVersions && version.Status == "deleted") continue;
      listing += versionLine(version, colours);
    }
    shown.console.Out(listing);
    return base::Outcome::Success();
  };
  return common::RunWithJson(args.Json, run, command, [&](const base::Outcome&) {
    return answered ? versionsJson(answer.Item, args.AllVersions) : std::string();
  });
}

common::Declared<common::VersionCountArgs> DeclareCount(cli::Command& parent,
                                                        const common::GlobalArgs& global,
                                                        const common::CollectionType& type) {
  cli::Command& command = parent.Sub("count", "Get count info for a custom data version");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const std::string& version = versionId(command, "custom data version id");
  const bool& json = common::JsonFlag(command);
  return withEntry<common::VersionCountArgs>({command, {{global}, name, version, json}}, type,
                                             &ExecuteVersionCount);
}

base::Outcome ExecuteVersionCount(const common::KAConf& conf, const common::VersionCountArgs& args,
                                  const std::string& collectionType, const base::RunContext& run) {
  common::VersionCountSchemaResponse answer;
  bool answered = false;
  auto command = [&](const base::RunContext& shown) {
    // Header, client, one query.
    common::KavroApiClient client =
        openCollection(conf, args.GlobalArgs, collectionType, shown.console);
    if (base::Error err = common::GetVersionCount(client, args.Portfolio, args.Version, answer)) {
      return base::Outcome::Failed(err, base::Outcome::Stream::kOut);
    }
    answered = true;
    if (args.Json) return base::Outcome::Success();

    // Labels and number go to standard error; with --silent the number alone is the output.
    std::string text;
    // With --silent the labels are left out. For id c1, version v2 and count 5 the output is
    // "Custom data collection: c1", "Version: v2" and "Count:" then a tab and "5"; when silent it
    // is just "5".
    if (!args.GlobalArgs.Silent) {
      text = fmt::format("Custom data collection: {}\nVersion: {}\nCount:\t", answer.Item.Id,
                         answer.Item.Version);
    }
    // Both the labels and the number go to standard error, not standard output.
    shown.console.Err(text + fmt::format("{}\n", answer.Item.Count));
    return base::Outcome::Success();
  };
  return common::RunWithJson(args.Json, run, command, [&](const base::Outcome&) {
    return answered ? countJson(answer.Item) : std::string();
  });
}

common::Declared<common::ChangeActiveVersionArgs> DeclareChangeActiveVersion(
    cli::Command& parent, const common::GlobalArgs& global, const common::CollectionType& type) {
  cli::Command& command =
      parent.Sub("change-active-version", "Change active version for a portfolio.");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const std::string& version = versionId(command, kTargetVersionHelp);
  // This record has no --json flag, so the change commands print only text.
  return withEntry<common::ChangeActiveVersionArgs>({command, {{global}, name, version}}, type,
                                                    &ExecuteChangeActiveVersion);
}

base::Outcome ExecuteChangeActiveVersion(const common::KAConf& conf,
                                         const common::ChangeActiveVersionArgs& args,
                                         const std::string& collectionType,
                                         const base::RunContext& run) {
  // Header, client, one change.
  common::KavroApiClient client =
      openCollection(conf, args.GlobalArgs, collectionType, run.console);
  // The success line is formatted from the typed flags whatever the call returns, but it is
  // printed only when the change returned no error.
  return changeOutcome(
      common::ChangeActiveVersion(client, args.Portfolio, args.Version), run.console,
      fmt::format("Successfully changed the active version of collection {} to {}\n",
                  args.Portfolio, args.Version));
}

common::Declared<common::ChangeVersionStatusArgs> DeclareChangeVersionStatus(
    cli::Command& parent, const common::GlobalArgs& global, const common::CollectionType& type) {
  cli::Command& command = parent.Sub("change-version-status", "Change version status");
  const std::string& name = portfolio(command, kPortfolioHelp);
  const std::string& version = versionId(command, kTargetVersionHelp);
  // The suggestions are the three names that statusColour colours. The flag has no short letter,
  // unlike --customer-portfolio and --version-id.
  const std::string& status = command.Flag("status", "status of new version [new/enabled/deleted]")
                                  .Required()
                                  .Suggest({"new", "enabled", "deleted"})
                                  .String();
  return withEntry<common::ChangeVersionStatusArgs>({command, {{global}, name, version, status}},
                                                    type, &ExecuteChangeVersionStatus);
}

base::Outcome ExecuteChangeVersionStatus(const common::KAConf& conf,
                                         const common::ChangeVersionStatusArgs& args,
                                         const std::string& collectionType,
                                         const base::RunContext& run) {
  // Header, client, one change; the status text is sent as typed.
  common::KavroApiClient client =
      openCollection(conf, args.GlobalArgs, collectionType, run.console);
  // This follows the same flow as change-active-version, with the version named before the
  // collection in the success line.
  return changeOutcome(
      common::ChangeVersionStatus(client, args.Portfolio, args.Version, args.Status), run.console,
      fmt::format("Successfully changed the status of version {} of collection {} to {}\n",
                  args.Version, args.Portfolio, args.Status));
}

}  // namespace kavro::collection
