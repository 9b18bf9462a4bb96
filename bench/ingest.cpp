// Whole-process driver for bench/run: generates synthetic inputs, runs the input pipeline the
// way the upload and the download run it, and measures the seen-keys set. Not a Google
// Benchmark program: bench/run times it from the outside with /usr/bin/time.
//
//   ingest gen <path> <bytes>          4 columns, 20 % quoted fields, 10 % repeated keys
//   ingest upload <path> [maxBytes]    read + de-duplicate + byte-bounded chunks
//   ingest upload-check <path> [max]   the same, printing fingerprints of chunks and reports
//   ingest csv <path>                  the CSV reader alone
//   ingest download <path>             read + de-duplicate + batches of 50 (with fingerprints:
//                                      hashing the batch texts and entries is cheap here)
//   ingest seenkeys <count> [std]      <count> distinct 16-byte keys into the set
//   ingest report <count> <path>       the upload's report alone: <count> random 16-byte keys
//                                      made first, then timed from their entries to the file
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>

#include "base/channel.hpp"
#include "base/console.hpp"
#include "base/csv.hpp"
#include "base/run_context.hpp"
#include "base/task_group.hpp"
#include "common/input/chunk.hpp"
#include "common/input/seen_keys.hpp"
#include "common/output/reports.hpp"
#include "company/company.hpp"
#include "people/input.hpp"
#include "people/people.hpp"

namespace {

using namespace kavro;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string randomKey(std::mt19937_64& rng) {
  std::string key(16, 'A');
  for (char& c : key) c = kAlphabet[rng() % 36];
  return key;
}

// A field of 6..20 characters; a quoted one sometimes holds a comma or a doubled quote.
void appendField(std::string& line, std::mt19937_64& rng) {
  const bool quoted = rng() % 5 == 0;
  const size_t length = 6 + rng() % 15;
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + rng() % 26);
  if (quoted) {
    switch (rng() % 3) {
      case 0: text[length / 2] = ','; break;
      case 1: text.insert(length / 2, "\"\""); break;
      default: text[0] = ' '; break;
    }
    line += '"';
    line += text;
    line += '"';
  } else {
    line += text;
  }
}

int generate(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<std::string> recent;  // repeated keys come from the recent past and from afar
  std::string block = "kavroId,name,city,note\n";
  std::uint64_t written = 0;
  while (written < bytes) {
    std::string key;
    if (!recent.empty() && rng() % 10 == 0) {
      key = recent[rng() % recent.size()];
    } else {
      key = randomKey(rng);
      if (recent.size() < 1'000'000) {
        recent.push_back(key);
      } else {
        recent[rng() % recent.size()] = key;
      }
    }
    if (rng() % 5 == 0) {
      block += '"' + key + '"';
    } else {
      block += key;
    }
    for (int i = 0; i < 3; ++i) {
      block += ',';
      appendField(block, rng);
    }
    block += '\n';
    if (block.size() > (1 << 20)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      written += block.size();
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return out ? 0 : 1;
}

// FNV-1a over what a run hands out, so that a faster pipeline can be checked to give the same
// chunks, in the same order, with the same report entries.
struct Fingerprint {
  std::uint64_t value = 1469598103934665603ULL;
  void Add(std::string_view text) {
    for (char c : text) {
      value ^= static_cast<unsigned char>(c);
      value *= 1099511628211ULL;
    }
    value ^= 0xFF;  // a separator: "ab","c" differs from "a","bc"
    value *= 1099511628211ULL;
  }
};

// The report task of a run, reduced to counting and fingerprinting.
void drainReports(base::TaskGroup& g, common::ReportChannel reports, std::uint64_t& entries,
                  std::uint64_t& duplicates, Fingerprint& print, bool fingerprint) {
  g.Go([reports, &entries, &duplicates, &print, fingerprint](std::stop_token) {
    common::ReportBatch batch;
    while (reports->Recv(batch)) {
      entries += batch.Ids.size() + batch.size();
      for (const common::KeyReport& entry : batch.Ids) {
        if (entry.Status == common::ReportStatus::Duplicate) ++duplicates;
      }
      if (!fingerprint) continue;
      for (const common::ReportEntry& entry : batch.Entries()) {
        print.Add(entry.Key);
        print.Add(entry.Status);
      }
    }
    return base::Error();
  });
}

// With `fingerprint`, the main flow also hashes every chunk's items (keys, column names and
// values) and its border; that costs time, so the timed runs leave it out.
int upload(const std::string& path, std::int64_t maxBytes, bool fingerprint) {
  base::StdioConsole console(false);
  const base::RunContext run{console, base::Surroundings::OfProcess(), nullptr, {}};
  base::TaskGroup g;
  auto reports = base::MakeChannel<common::ReportBatch>(100);
  std::uint64_t entries = 0, duplicates = 0, items = 0, chunks = 0;
  std::int64_t estimated = 0;
  Fingerprint reportPrint, chunkPrint;
  base::TaskGroup reportGroup;
  drainReports(reportGroup, reports, entries, duplicates, reportPrint, fingerprint);
  auto proc = common::NewInputProcessor(run, company::kCollectionType.transformKey, path, "valid",
                                        true, base::Duration::zero());
  auto chunkChan = common::ChunkOfMaxBytes(g, proc.ProcessInput(g, reports), maxBytes, console);
  common::Chunk chunk;
  while (chunkChan->Recv(chunk)) {
    ++chunks;
    items += chunk.size();
    estimated += static_cast<std::int64_t>(chunk.back().Key.size());
    if (!fingerprint) continue;
    for (const common::CustomDataInputItem& item : chunk) {
      chunkPrint.Add(item.Key);
      for (const auto& [name, value] : item.Data) {
        chunkPrint.Add(name);
        chunkPrint.Add(value);
      }
    }
    chunkPrint.Add("end of chunk");
  }
  base::Error err = g.Wait();
  reports->Close();
  reportGroup.Wait();
  std::printf("items %llu chunks %llu entries %llu duplicates %llu last-key-bytes %lld %s\n",
              (unsigned long long)items, (unsigned long long)chunks, (unsigned long long)entries,
              (unsigned long long)duplicates, (long long)estimated, err.text().c_str());
  if (fingerprint) {
    std::printf("chunks fingerprint %016llx reports fingerprint %016llx\n",
                (unsigned long long)chunkPrint.value, (unsigned long long)reportPrint.value);
  }
  return err ? 1 : 0;
}

int download(const std::string& path) {
  base::StdioConsole console(false);
  const base::RunContext run{console, base::Surroundings::OfProcess(), nullptr, {}};
  base::TaskGroup g;
  auto reports = base::MakeChannel<common::ReportBatch>(100);
  std::uint64_t entries = 0, duplicates = 0, batches = 0;
  Fingerprint reportPrint;
  base::TaskGroup reportGroup;
  drainReports(reportGroup, reports, entries, duplicates, reportPrint, true);
  auto proc = common::NewInputProcessor(run, people::kCollectionType.transformKey, path,
                                        "not_found", true, base::Duration::zero());
  auto batchChan = people::chunk(g, proc.ProcessInput(g, reports), 50);
  std::string batch;
  Fingerprint batchPrint;
  while (batchChan->Recv(batch)) {
    ++batches;
    batchPrint.Add(batch);
  }
  base::Error err = g.Wait();
  reports->Close();
  reportGroup.Wait();
  std::printf(
      "batches %llu entries %llu duplicates %llu batches fingerprint %016llx reports "
      "fingerprint %016llx %s\n",
      (unsigned long long)batches, (unsigned long long)entries, (unsigned long long)duplicates,
      (unsigned long long)batchPrint.value, (unsigned long long)reportPrint.value,
      err.text().c_str());
  return err ? 1 : 0;
}

// The CSV reader alone: the floor under every ingest figure.
int csvOnly(const std::string& path) {
  std::unique_ptr<base::FileSource> file;
  if (base::Error err = base::FileSource::Open(path, file)) {
    std::printf("%s\n", err.text().c_str());
    return 1;
  }
  base::CsvReader reader(*file, true);
  std::vector<std::string_view> fields;
  base::Error err;
  std::uint64_t records = 0, bytes = 0;
  while (reader.Read(fields, err)) {
    ++records;
    bytes += fields[0].size();
  }
  std::printf("records %llu first-field-bytes %llu %s\n", (unsigned long long)records,
              (unsigned long long)bytes, err.text().c_str());
  return err ? 1 : 0;
}

int seenKeys(std::uint64_t count, bool standard) {
  std::mt19937_64 rng(7);
  std::string key(16, 'A');
  common::KeyStore seen;
  std::unordered_set<std::string> reference;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Distinct by construction: the counter in base 36 after random letters.
    std::uint64_t n = i;
    for (int j = 15; j >= 0; --j) {
      key[j] = j >= 8 ? kAlphabet[n % 36] : kAlphabet[rng() % 36];
      if (j >= 8) n /= 36;
    }
    if (standard) {
      reference.insert(key);
    } else {
      seen.Insert(key);
    }
  }
  if (!standard) {
    std::printf("keys %llu set-bytes %zu bytes-per-key %.1f\n", (unsigned long long)seen.size(),
                seen.MemoryBytes(), static_cast<double>(seen.MemoryBytes()) / count);
  } else {
    std::printf("keys %zu (std::unordered_set<std::string>)\n", reference.size());
  }
  return 0;
}

// The report task alone: the entries of `count` keys (made beforehand, in batches as the
// de-duplication sends them) into WriteCustomDataReport, timed until the file is written.
int reportOnly(std::uint64_t count, const std::string& path) {
  std::mt19937_64 rng(11);
  auto keys = std::make_shared<common::KeyStore>();
  std::vector<common::ReportBatch> batches;
  {
    auto writing = keys->LockForWriting();
    common::ReportBatch batch;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string key = randomKey(rng);
      std::uint32_t id;
      const bool fresh = keys->Insert(key, common::KeyStore::Hash(key), id);
      batch.Ids.push_back(
          {id, fresh ? common::ReportStatus::Valid : common::ReportStatus::Duplicate});
      if (batch.Ids.size() == 4096 || i + 1 == count) {
        batch.Keys = keys;
        batches.push_back(std::move(batch));
        batch = common::ReportBatch();
      }
    }
  }
  // CPU time as well as wall time: other builds share the machine.
  auto cpuNow = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpuStart = cpuNow();
  const auto start = std::chrono::steady_clock::now();
  base::StdioConsole console(false);
  base::TaskGroup g;
  auto channel = base::MakeChannel<common::ReportBatch>(100);
  common::WriteCustomDataReport(g, channel, path, /*silent=*/true, console);
  for (common::ReportBatch& batch : batches) channel->Send(std::move(batch), std::stop_token());
  channel->Close();
  base::Error err = g.Wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuNow() - cpuStart;
  struct stat info {};
  ::stat(path.c_str(), &info);
  std::printf(
      "keys %zu report-bytes %lld wall %.3f s cpu %.3f s MB/s-of-cpu %.0f store-bytes-per-key "
      "%.1f %s\n",
      keys->size(), static_cast<long long>(info.st_size), seconds, cpu,
      static_cast<double>(info.st_size) / 1e6 / cpu,
      static_cast<double>(keys->MemoryBytes()) / static_cast<double>(keys->size()),
      err.text().c_str());
  return err ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return generate(argv[2], std::strtoull(argv[3], nullptr, 10));
  if ((mode == "upload" || mode == "upload-check") && argc >= 3) {
    return upload(argv[2], argc > 3 ? std::strtoll(argv[3], nullptr, 10) : 700000,
                  mode == "upload-check");
  }
  if (mode == "csv" && argc == 3) return csvOnly(argv[2]);
  if (mode == "report" && argc == 4)
    return reportOnly(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (mode == "download" && argc == 3) return download(argv[2]);
  if (mode == "seenkeys" && argc >= 3) {
    return seenKeys(std::strtoull(argv[2], nullptr, 10), argc > 3 && std::string(argv[3]) == "std");
  }
  std::fprintf(stderr, "usage: ingest gen|upload|download|seenkeys|report ...\n");
  return 2;
}
