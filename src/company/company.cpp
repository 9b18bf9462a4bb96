/*
 * Describes the company collection type in one constant: command name and help, lookup endpoint,
 * item key field "id", and key transform.
 */
#include "company/company.hpp"

#include "base/text.hpp"

namespace kavro::company {

const common::CollectionType kCollectionType{
    .command = "company",
    .help = "Commands about companies",
    .docType = "company",
    .lookupEndpoint = "/v2/company",
    .itemKey = {"id"},
    .transformKey = &base::TrimSpace,
    .uploadHelp = "Upload portfolio of companies.",
    .uploadInputHelp =
        "Path of the input file with the kavro ids and data to upload. Please use a "
        "tab separated csv file.",
    .uploadVersionLetter = 0,
};

}  // namespace kavro::company
