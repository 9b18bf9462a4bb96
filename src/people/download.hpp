#pragma once

#include "base/console.hpp"
#include "base/outcome.hpp"
#include "common/args/args.hpp"
#include "common/collection_type.hpp"
#include "people/people.hpp"

namespace kavro::people {

/// Declares `download` under `parent` (the command of `type`) with its flags and its entry, and
/// returns its option record; `type` outlives the tree.
common::Declared<common::DownloadArgs> DeclareDownload(cli::Command& parent,
                                                       const common::GlobalArgs& global,
                                                       const common::CollectionType& type);

/// `kavro people download`: reads the tax codes of the input file, looks them up in batches of
/// MaxLimit with NumWorkers parallel workers, writes every returned record to the output file
/// or its pages and the report of which codes were found. On failure the outcome is the error on
/// standard output and status 1 (also when batches had to be given up after their retries,
/// once output and report are written). Codes not looked up (batches given up, or every batch
/// after a first interrupt or a fatal answer such as a refused token) are left out of the
/// report, which then says "complete": false, and go to `<report>.retry.txt`; a run that leaves
/// none removes an earlier list there. A stop requested on `run` acts as a first interrupt.
/// Everything is printed on the console of `run`. With --json, the run's summary (RunResultJson) is
/// the one thing on standard output, whatever the outcome; every other line goes to standard error.
base::Outcome ExecuteDownload(const common::KAConf& conf, const common::CollectionType& type,
                              const common::DownloadArgs& args, const base::RunContext& run);

}  // namespace kavro::people
