/*
 * Declares the upload command of a collection type and gathers its options into an UploadArgs
 * record. The options are declared in the order the help lists them, with the input file first.
 * The record points at the parser's storage, so its values become valid only after parsing. The
 * default report name comes from the time at which this declaration runs.
 */
#include "common/args/upload.hpp"

#include "cli/command.hpp"
#include "common/args/args.hpp"

namespace kavro::common {

const std::string& DeclareReportFlag(cli::Command& command, const std::string& stamp) {
  return command.Flag("report", "File where to write the report.")
      .Short('r')
      .Default("report_" + stamp + ".json")
      .PlaceHolder("report_<NOW>.json")
      .String();
}

Declared<UploadArgs> DeclareUpload(cli::Command& parent, const GlobalArgs& global,
                                   const std::string& help, const std::string& inputHelp,
                                   char versionLetter) {
  // The stamp is taken once, when the command is declared at start-up. The default report is
  // therefore named after that moment, not after the time the upload runs.
  const std::string stamp = GetTimeStamp();
  cli::Command& command = parent.Sub("upload", help);
  // A pipe cannot be read twice, so it escapes the reading that checks a file before the
  // collection changes.
  const std::string pipeNote =
      " A pipe or FIFO is read only once, as the rows are sent: a fault in it is met only when "
      "reached, after the new version was made.";
  // ExistingFile makes the parser check the input path. The pipe note is added both to the short
  // help and to the manual text.
  const std::string& input =
      command.Arg("input", inputHelp + pipeNote)
          .Required()
          .ManHelp(
              "Path of the comma-separated text file or XLSX workbook with the keys and data "
              "to upload (see INPUT FILES)." +
              pipeNote)
          .ExistingFile();
  const std::string& portfolio =
      IdFlag(command.Flag("customer-portfolio", "portfolio name").Short('c').Required(), false);
  cli::Option& version =
      command
          .Flag("version-id",
                "Id of the custom data version in which to upload data. If absent, data will "
                "be uploaded in most recent version")
          .Default("");
  // A versionLetter of 0 gives --version-id no short form. This is how one collection type can go
  // without the letter.
  if (versionLetter != 0) version.Short(versionLetter);
  // Without a version the upload goes into the newest one, so "" stays allowed.
  const std::string& versionId = IdFlag(version, true);
  const std::string& report = DeclareReportFlag(command, stamp);
  const bool& append =
      command.Flag("append", "Append the data to the current version of the portfolio").Bool();
  const bool& forceDelete =
      command
          .Flag("force-delete",
                "Force deletion of old custom data versions if there are too many enabled "
                "versions")
          .Bool();
  // The chunk size defaults to 700000 bytes and is parsed as a 64-bit integer.
  const std::int64_t& maxBytes =
      command.Flag("upload-max-bytes", "chunk size for the upload in bytes, max: 900000")
          .Default("700000")
          .Int64();
  const bool& dryRun =
      command
          .Flag("dry-run",
                "Read and check the whole input as an upload would, write the report and print "
                "its summary, without changing anything on the service: no version is created, "
                "enabled or deleted and no data is sent. With --version-id or --append only the "
                "input is checked")
          .Bool();
  const bool& json = JsonFlag(command);
  // Upload has no output option, so Output stays null. The fields after the common part follow the
  // member order of UploadArgs, starting with Portfolio, AppendMode and VersionId.
  return {command, UploadArgs{{global, &input, nullptr, &report},
                              portfolio,
                              append,
                              versionId,
                              forceDelete,
                              maxBytes,
                              dryRun,
                              json}};
}

}  // namespace kavro::common
