#include "collection/upload.hpp"

#include <memory>

#include "common/output/run_result.hpp"
#include "common/request/client.hpp"
#include "common/upload/workflow.hpp"

namespace kavro::collection {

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
