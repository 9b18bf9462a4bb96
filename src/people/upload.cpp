#include "people/upload.hpp"

#include <memory>

#include "common/request/client.hpp"
#include "common/upload/workflow.hpp"
#include "people/input.hpp"

namespace kavro::people {

base::Outcome ExecuteUpload(const KAConf& conf, const common::UploadArgs& args,
                            base::Console& console) {
  // The client of the person collection type.
  std::shared_ptr<common::KavroApiClient> client = common::NewPeopleApiClient(conf);
  // Reader settings: match field "kavroId", trimmed keys, "valid" for a key's first row.
  common::InputProcessor processor = NewPersonInputProcessor(
      *args.Input, "valid", args.GlobalArgs.Silent, args.GlobalArgs.PBRefreshRate);
  // The shared workflow does the rest.
  return common::UploadOutcome(
      common::ExecuteGenericUpload(args, *client, processor, "person", console));
}

}  // namespace kavro::people
