/*
 * Declares the company upload command by passing its help texts to the shared upload declaration,
 * which returns the command with its arguments.
 */
#include "company/args.hpp"

#include "common/args/upload.hpp"

namespace kavro::company {

common::Declared<common::UploadArgs> SetUpUploadArgs(cli::Command& parent,
                                                     const common::GlobalArgs& global) {
  // The input help asks for a tab-separated file; every other argument passes straight to
  // DeclareUpload.
  return common::DeclareUpload(parent, global, "Upload portfolio of companies.",
                               "Path of the input file with the kavro ids and data to upload. "
                               "Please use a tab separated csv file.",
                               0);
}

}  // namespace kavro::company
