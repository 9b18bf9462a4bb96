#include "company/upload.hpp"

#include <memory>

#include "common/request/client.hpp"
#include "common/upload/workflow.hpp"
#include "company/input.hpp"

namespace kavro::company {

base::Outcome ExecuteUpload(const KAConf& conf, const common::UploadArgs& args,
                            base::Console& console) {
  // The client of the company collection type.
  std::shared_ptr<common::KavroApiClient> client = common::NewCompanyApiClient(conf);
  // Reader settings: match field "kavroId", trimmed keys, "valid" for a key's first row.
  common::InputProcessor processor = NewCompanyInputProcessor(
      *args.Input, "valid", args.GlobalArgs.Silent, args.GlobalArgs.PBRefreshRate);
  // The shared workflow does the rest.
  return common::UploadOutcome(
      common::ExecuteGenericUpload(args, *client, processor, "company", console));
}

}  // namespace kavro::company
