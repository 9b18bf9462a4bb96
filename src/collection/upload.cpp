#include "collection/upload.hpp"

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "common/output/run_result.hpp"
#include "common/request/client.hpp"
#include "common/upload/workflow.hpp"

namespace kavro::collection {

common::Declared<common::UploadArgs> DeclareUpload(cli::Command& parent,
                                                   const common::GlobalArgs& global,
                                                   const common::CollectionType& type) {
  const std::string stamp = common::GetTimeStamp();
  cli::Command& command = parent.Sub("upload", type.uploadHelp);
  // A pipe cannot be read twice, so it escapes the reading that checks a file before the
  // collection changes.
  const std::string pipeNote =
      " A pipe or FIFO is read only once, as the rows are sent: a fault in it is met only when "
      "reached, after the new version was made.";
  const std::string& input =
      command.Arg("input", type.uploadInputHelp + pipeNote)
          .Required()
          .ManHelp(
              "Path of the comma-separated text file or XLSX workbook with the keys and data "
              "to upload (see INPUT FILES)." +
              pipeNote)
          .ExistingFile();
  const std::string& portfolio = common::IdFlag(
      command.Flag("customer-portfolio", "portfolio name").Short('c').Required(), false);
  cli::Option& version =
      command
          .Flag("version-id",
                "Id of the custom data version in which to upload data. If absent, data will "
                "be uploaded in most recent version")
          .Default("");
  if (type.uploadVersionLetter != 0) version.Short(type.uploadVersionLetter);
  // Without a version the upload goes into the newest one, so "" stays allowed.
  const std::string& versionId = common::IdFlag(version, true);
  const std::string& report = common::DeclareReportFlag(command, stamp);
  const bool& append =
      command.Flag("append", "Append the data to the current version of the portfolio").Bool();
  const bool& forceDelete =
      command
          .Flag("force-delete",
                "Force deletion of old custom data versions if there are too many enabled "
                "versions")
          .Bool();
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
  const bool& json = common::JsonFlag(command);
  const common::UploadArgs args{{global, &input, nullptr, &report},
                                portfolio,
                                append,
                                versionId,
                                forceDelete,
                                maxBytes,
                                dryRun,
                                json};
  // The run configuration is made from the global options once they are parsed; the record is
  // copied: it only refers to the parser's storage.
  command.Runs([&type, args](const base::RunContext& run) {
    return ExecuteUpload(common::DefaultConfig(args.GlobalArgs), type, args, run);
  });
  return {command, args};
}

base::Outcome ExecuteUpload(const common::KAConf& conf, const common::CollectionType& type,
                            const common::UploadArgs& args, const base::RunContext& run) {
  // The shared workflow does the rest; with --json its summary is the one thing on standard
  // output.
  common::RunResult result;
  base::Error err;
  return common::RunWithJson(
      args.Json, run,
      [&](const base::RunContext& shown) {
        // The client of this collection type.
        std::shared_ptr<common::KavroApiClient> client =
            common::NewCollectionApiClient(conf, shown.console, type);
        // Reader settings: match field "kavroId", the type's key transform, "valid" for a key's
        // first row.
        common::InputProcessor processor =
            common::NewInputProcessor(shown, type.transformKey, *args.Input, "valid",
                                      args.GlobalArgs.Silent, args.GlobalArgs.PBRefreshRate);
        err = common::ExecuteGenericUpload(args, *client, processor, shown, &result);
        return common::UploadOutcome(err);
      },
      [&](const base::Outcome&) { return common::RunResultJson(result, err ? err.text() : ""); });
}

}  // namespace kavro::collection
