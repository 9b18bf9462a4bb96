#include "collection/upload.hpp"

#include <memory>

#include "common/request/client.hpp"
#include "common/upload/workflow.hpp"

namespace kavro::collection {

base::Outcome ExecuteUpload(const common::KAConf& conf, const common::CollectionType& type,
                            const common::UploadArgs& args, base::Console& console) {
  // The client of this collection type.
  std::shared_ptr<common::KavroApiClient> client = common::NewCollectionApiClient(conf, type);
  // Reader settings: match field "kavroId", the type's key transform, "valid" for a key's first
  // row.
  common::InputProcessor processor =
      common::NewInputProcessor(type.transformKey, *args.Input, "valid", args.GlobalArgs.Silent,
                                args.GlobalArgs.PBRefreshRate);
  // The shared workflow does the rest.
  return common::UploadOutcome(common::ExecuteGenericUpload(args, *client, processor, console));
}

}  // namespace kavro::collection
