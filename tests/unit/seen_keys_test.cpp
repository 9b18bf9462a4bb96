// The run's key store: ordered visits of its keys, and the two reports built on it.
#include "common/input/seen_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/output/reports.hpp"
#include "support/read_file.hpp"

namespace kavro::common {
namespace {

namespace fs = std::filesystem;

TEST(KeyStoreOrder, VisitsKeysSharingLongPrefixesInByteOrder) {
  // Keys from a few byte values (the zero byte, which also pads short keys inside the sort, and
  // a byte above 0x7F, which a signed comparison would put first), many of them prefixes of
  // others, in groups large enough to take the radix path at every depth.
  std::mt19937_64 rng(5);
  const std::string alphabet("\0a\xff", 3);
  const std::string common(37, 'p');
  std::vector<std::string> keys = {
      "",     std::string(1, '\0'),         "a", std::string(300, 'a'), std::string(301, 'a'),
      common, common + std::string(1, '\0')};
  for (int i = 0; i < 6000; ++i) {
    std::string key = i % 2 == 0 ? common : "";
    const size_t length = rng() % 26;
    for (size_t j = 0; j < length; ++j) key += alphabet[rng() % alphabet.size()];
    keys.push_back(key);
  }
  KeyStore store;
  std::vector<std::string> distinct;
  for (const std::string& key : keys) {
    if (store.Insert(key)) distinct.push_back(key);
  }
  // Tags select and travel with the keys: every fifth key is left out.
  std::vector<std::uint8_t> tags(store.size());
  std::vector<std::pair<std::string, std::uint8_t>> expected;
  for (std::uint32_t id = 0; id < tags.size(); ++id) {
    tags[id] = id % 5 == 0 ? 0xFF : static_cast<std::uint8_t>(id % 7);
    if (tags[id] != 0xFF) expected.emplace_back(distinct[id], tags[id]);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::pair<std::string, std::uint8_t>> visited;
  VisitInKeyOrder(store, tags, 0xFF, [&](std::string_view key, std::uint8_t tag) {
    visited.emplace_back(std::string(key), tag);
  });
  ASSERT_EQ(visited.size(), expected.size());
  for (size_t i = 0; i < visited.size(); ++i) {
    ASSERT_EQ(visited[i], expected[i]) << "at " << i;
  }
}

// A report run through the key store, as the upload and the download make it: the input's rows
// become ids (the first row of a key gets `first`, later ones "duplicate"), then the entries
// that name their keys by text follow, as the service's answers do.
struct StoreRun {
  std::vector<std::string> rows;
  std::vector<ReportEntry> answers;
  std::vector<std::string> rowsAfter;  // input rows that arrive after the answers
};

std::string runReport(bool download, const StoreRun& input, const std::string& path) {
  base::CapturedConsole console;
  base::TaskGroup group;
  auto channel = base::MakeChannel<ReportBatch>(100);
  if (download) {
    WriteDownloadReport(group, channel, path, /*silent=*/true, console);
  } else {
    WriteCustomDataReport(group, channel, path, /*silent=*/true, console);
  }
  auto keys = std::make_shared<KeyStore>();
  const ReportStatus first = download ? ReportStatus::NotFound : ReportStatus::Valid;
  auto sendRows = [&](const std::vector<std::string>& rows) {
    // Batches of two, so that statuses span batch borders.
    for (size_t i = 0; i < rows.size(); i += 2) {
      ReportBatch batch;
      batch.Keys = keys;
      auto writing = keys->LockForWriting();
      for (size_t j = i; j < std::min(rows.size(), i + 2); ++j) {
        std::uint32_t id;
        const bool fresh = keys->Insert(rows[j], KeyStore::Hash(rows[j]), id);
        batch.Ids.push_back({id, fresh ? first : ReportStatus::Duplicate});
      }
      writing.unlock();
      channel->Send(std::move(batch), {});
    }
  };
  sendRows(input.rows);
  if (!input.answers.empty()) {
    channel->Send(ReportBatch(input.answers.begin(), input.answers.end()), {});
  }
  sendRows(input.rowsAfter);
  channel->Close();
  EXPECT_FALSE(group.Wait());
  return testing::ReadFile(path);
}

TEST(KeyStoreReport, UploadReportBytes) {
  const base::Error bad = base::Error::Msg("bad id");
  struct Case {
    const char* name;
    StoreRun input;
    std::string errors, items, meta;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, "{}", "{}", "{\n        \"input_size\": 0\n    }"},
      {"duplicates",
       {{"B", "A", "B", "C", "B"}, {}, {}},
       "{}",
       "{\n        \"A\": \"valid\",\n        \"B\": \"duplicate\",\n        \"C\": \"valid\"\n    "
       "}",
       "{\n        \"duplicate\": 2,\n        \"input_size\": 5,\n        \"valid\": 3\n    }"},
      {"rejected keys, one the input never had",
       {{"A", "B"}, {{"B", "invalid", bad}, {"Z", "invalid", bad}}, {"B"}},
       "{\n        \"B\": \"bad id\",\n        \"Z\": \"bad id\"\n    }",
       "{\n        \"A\": \"valid\",\n        \"B\": \"duplicate\",\n        \"Z\": \"invalid\"\n  "
       "  }",
       "{\n        \"duplicate\": 1,\n        \"input_size\": 5,\n        \"invalid\": 2,\n"
       "        \"valid\": 2\n    }"},
      {"a rejected key the input has only later",
       {{"A"}, {{"M", "invalid", bad}}, {"M"}},
       "{\n        \"M\": \"bad id\"\n    }",
       "{\n        \"A\": \"valid\",\n        \"M\": \"valid\"\n    }",
       "{\n        \"input_size\": 3,\n        \"invalid\": 1,\n        \"valid\": 2\n    }"},
      {"keys needing escapes, in byte order",
       {{"a\"b", "<x>", "\xC3\xA9", "\x01", "a\\"}, {}, {}},
       "{}",
       "{\n        \"\\u0001\": \"valid\",\n        \"\\u003cx\\u003e\": \"valid\",\n"
       "        \"a\\\"b\": \"valid\",\n        \"a\\\\\": \"valid\",\n"
       "        \"\xC3\xA9\": \"valid\"\n    }",
       "{\n        \"input_size\": 5,\n        \"valid\": 5\n    }"},
  };
  const fs::path path = fs::temp_directory_path() / "kavro-key-store-upload.json";
  for (const Case& c : cases) {
    EXPECT_EQ(runReport(false, c.input, path.string()), "{\n    \"errors\": " + c.errors +
                                                            ",\n    \"items\": " + c.items +
                                                            ",\n    \"meta\": " + c.meta + "\n}")
        << c.name;
  }
  fs::remove(path);
}

TEST(KeyStoreReport, DownloadReportBytes) {
  StoreRun input{{"A", "B", "A"},
                 {{"A", "found", {}}, {"A", "found", {}}, {"Q", "found", {}}, {"C", "found", {}}},
                 {"C"}};
  const fs::path path = fs::temp_directory_path() / "kavro-key-store-download.json";
  EXPECT_EQ(runReport(true, input, path.string()),
            "{\n"
            "    \"items\": {\n"
            "        \"A\": \"found_multiple\",\n"
            "        \"B\": \"not_found\",\n"
            "        \"C\": \"not_found\"\n"
            "    },\n"
            "    \"meta\": {\n"
            "        \"duplicates\": 1,\n"
            "        \"found\": 0,\n"
            "        \"found_multiple\": 1,\n"
            "        \"input_size\": 4,\n"
            "        \"invalid\": 0,\n"
            "        \"not_found\": 2,\n"
            "        \"output_size\": 4\n"
            "    }\n"
            "}");
  fs::remove(path);
}

}  // namespace
}  // namespace kavro::common
