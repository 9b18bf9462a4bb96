/*
 * Defines the people collection type: its command name, help texts, the "/v2/people" lookup
 * endpoint, the item key path base/taxId, and keys passed through base::TrimSpace before use.
 */
#include "people/people.hpp"

#include "base/text.hpp"
#include "people/download.hpp"

namespace kavro::people {
namespace {

// Wraps DeclareDownload so the collection type below can point at the people download command.
const common::DownloadCommand kDownload{&DeclareDownload};

}  // namespace

const common::CollectionType kCollectionType{
    .command = "people",
    .help = "Commands about people.",
    .docType = "person",
    .lookupEndpoint = "/v2/people",
    .itemKey = {"base", "taxId"},
    .transformKey = &base::TrimSpace,
    .uploadHelp = "Upload portfolio of people.",
    .uploadInputHelp =
        "Path of the input file with the tax codes and data. Please use a tab "
        "separated csv file.",
    .uploadVersionLetter = 'v',
    .download = &kDownload,
};

}  // namespace kavro::people
