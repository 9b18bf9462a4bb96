/*
 * Declares the people download command. It covers the tax-code input (a file or standard input),
 * the packages to fetch, output and report paths with one shared time stamp, the page size and the
 * JSON flag. The packages flag is checked so that a tax-code filter always includes the base
 * package. The declared values are returned as references bound before parsing, together with
 * whether output and report were left at their defaults.
 */
#include "people/args.hpp"

#include <algorithm>
#include <string>

#include "cli/command.hpp"
#include "common/args/args.hpp"
#include "common/args/upload.hpp"

namespace kavro::people {

namespace {

// A filter by tax code needs the base package, which carries the tax code of each record.
base::Error requireBasePackage(const cli::Option& packages) {
  const auto& names = packages.list();
  // Either the wildcard "*" or "base" satisfies the check; an empty list fails it, since any_of on
  // no elements is false.
  bool hasBase = std::any_of(names.begin(), names.end(),
                             [](const std::string& name) { return name == "*" || name == "base"; });
  if (hasBase) return {};
  return base::Error::Msg("You must include package base if you want to filter by taxcodes");
}

}  // namespace

common::Declared<common::DownloadArgs> SetUpDownloadArgs(cli::Command& parent,
                                                         const common::GlobalArgs& global) {
  // The stamp is taken once so the default output and report names carry the same time.
  const std::string stamp = common::GetTimeStamp();
  cli::Command& command = parent.Sub("download", "Download people data.");
  const std::string& input = command.Arg("input", "Path of the input file with the tax codes.")
                                 .Required()
                                 .OrStdin()
                                 .ExistingFile();
  const std::vector<std::string>& packages =
      command.Flag("packages", "Package to retrieve, can be specified multiple times")
          .Short('p')
          .Default("*")
          .Validate(requireBasePackage)
          .Enums(kPackages);
  cli::Option& outputFlag = command.Flag("output", "File where to write the results.")
                                .Short('o')
                                .Default("output_" + stamp + ".json")
                                .PlaceHolder("output_<NOW>.json");
  const std::string& output = outputFlag.String();
  const std::string& report = common::DeclareReportFlag(command, stamp);
  // This depends on DeclareReportFlag adding exactly one option, appended last. Declaring another
  // flag between these two lines would pick the wrong option.
  const cli::Option& reportFlag = *command.options().back();  // the flag just declared
  const std::int64_t& pageSize =
      command
          .Flag("pagesize",
                "Paginate output in files of PAGESIZE elements. Setting it to 0 disables "
                "pagination")
          .Short('P')
          .Default(std::to_string(kDefaultPageSize))
          .Int64();
  const bool& json = common::JsonFlag(command);
  // defaulted() tells the command whether the user left output and report at their time-stamped
  // defaults.
  return {command, common::DownloadArgs{{global, &input, &output, &report},
                                        packages,
                                        pageSize,
                                        outputFlag.defaulted(),
                                        reportFlag.defaulted(),
                                        json}};
}

}  // namespace kavro::people
