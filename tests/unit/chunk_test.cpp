#include "common/input/chunk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/console.hpp"
#include "people/input.hpp"

namespace kavro::common {
namespace {

CustomDataInputItem item(std::string key, ItemData data) {
  return CustomDataInputItem{std::move(key), std::move(data)};
}

CustomDataInputItem perimeter(const std::string& key) { return item(key, {{"kavroId", key}}); }

TEST(ChunkSizes, FieldItemAndHeader) {
  const std::vector<std::pair<std::string, std::int64_t>> fields = {
      {"", 1}, {"ABC", 4}, {"a,b", 4}, {" lead", 6}, {"say \"hi\"", 8 + 4 + 1}, {"\"", 1 + 3 + 1}};
  for (const auto& [field, want] : fields) EXPECT_EQ(sizeOfAField(field), want) << field;

  const CustomDataInputItem plain = perimeter("ABC");
  EXPECT_EQ(plain.sizeInBytes(), 8);
  EXPECT_EQ(plain.headerSize(), 12);
  const CustomDataInputItem noted = item("ABC", {{"kavroId", "ABC"}, {"note", "a\"bcd\"ef"}});
  EXPECT_EQ(noted.sizeInBytes(), 21);
  EXPECT_EQ(noted.headerSize(), 17);
}

// Feeds `items` to the chunker in batches of `batchSize` and collects the chunks' keys.
std::pair<std::vector<std::vector<std::string>>, base::Error> chunkKeys(
    std::vector<CustomDataInputItem> items, std::int64_t maxBytes, size_t batchSize = 2) {
  base::CapturedConsole console;
  base::TaskGroup g;
  auto input = base::MakeChannel<ItemBatch>(0);
  ChunkChannel chunks = ChunkOfMaxBytes(g, input, maxBytes, console);
  g.Go([&, input](std::stop_token stop) {
    base::CloseOnExit<ItemBatch> close(input);
    for (size_t i = 0; i < items.size(); i += batchSize) {
      ItemBatch batch(items.begin() + i, items.begin() + std::min(items.size(), i + batchSize));
      if (!input->Send(std::move(batch), stop)) return base::Cancelled();
    }
    return base::Error();
  });
  std::vector<std::vector<std::string>> keys;
  Chunk chunk;
  while (chunks->Recv(chunk)) {
    keys.emplace_back();
    for (const auto& it : chunk) keys.back().push_back(it.Key.str());
  }
  return {keys, g.Wait()};
}

using KeyChunks = std::vector<std::vector<std::string>>;

TEST(PipelineChunkOfMaxBytes, Borders) {
  // Size 8 each, header 12: 20, then 28 (equal stays), then 36 would pass the limit.
  auto [equal, err] = chunkKeys(
      {perimeter("AAA"), perimeter("BBB"), perimeter("CCC"), perimeter("DDD"), perimeter("EEE")},
      28);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(equal, (KeyChunks{{"AAA", "BBB"}, {"CCC", "DDD"}, {"EEE"}}));

  // Too big on its own: alone, and never an empty chunk before it.
  auto [big, err2] = chunkKeys({perimeter("LONGKEY"), perimeter("A")}, 10);
  EXPECT_EQ(big, (KeyChunks{{"LONGKEY"}, {"A"}}));

  // The header allowance only grows: after a wide item, small items get less room.
  auto [grow, err3] = chunkKeys(
      {perimeter("AAA"), perimeter("BBB"), item("W", {{"kavroId", "W"}, {"longcolumnname", ""}}),
       perimeter("CCC"), perimeter("DDD"), perimeter("EEE")},
      40);
  // Header 12 then 28. Chunk 1: AAA, BBB (8+8+12=28), W (size 2+2+1=5 -> 21+28=49 > 40: new).
  // Chunk 2: W 5, CCC 13, DDD 21 (+28 = 49 > 40 -> new). Chunk 3: DDD, EEE (16+28=44 > 40).
  EXPECT_EQ(grow, (KeyChunks{{"AAA", "BBB"}, {"W", "CCC"}, {"DDD"}, {"EEE"}}));

  auto [none, err4] = chunkKeys({}, 100);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(err4.ok());
}

// Held log text leaves with the chunk that takes the next item after it, so that the upload
// writes it only when it has handled every earlier chunk; the text after the last item comes
// alone at the end. In a batch, "~text" is log text and anything else a key.
TEST(PipelineChunkOfMaxBytes, HeldLogGoesWithTheChunkOfTheNextItem) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> chunks;  // log text, ':', keys
  };
  // Two items a chunk: 8 bytes each and a header of 12 fill the limit of 20.
  const Case cases[] = {
      {"before, inside, between chunks and after",
       {{"~h", "A", "~1", "B", "~2", "C", "~t"}},
       {"h1:AB", "2:C", "t:"}},
      {"the end of a batch before a new chunk", {{"A", "B", "~x"}, {"C"}}, {":AB", "x:C"}},
      {"the end of a batch inside a chunk", {{"A", "~x"}, {"B"}, {"C"}}, {"x:AB", ":C"}},
      {"batches of text alone", {{"~a"}, {"~b"}, {"A"}, {"~c"}, {"~d"}}, {"ab:A", "cd:"}},
      {"no text: no chunk without items", {{"A", "B", "C"}}, {":AB", ":C"}},
  };
  for (const Case& c : cases) {
    base::CapturedConsole console;
    base::TaskGroup g;
    auto input = base::MakeChannel<ItemBatch>(0);
    ChunkChannel chunks = ChunkOfMaxBytes(g, input, 20, console);
    g.Go([&c, input](std::stop_token stop) {
      base::CloseOnExit<ItemBatch> close(input);
      for (const std::vector<std::string>& tokens : c.batches) {
        ItemBatch batch;
        for (const std::string& token : tokens) {
          if (token.starts_with('~')) {
            batch.Logs.push_back(HeldLog{batch.size(), token.substr(1)});
          } else {
            batch.push_back(perimeter(token));
          }
        }
        if (!input->Send(std::move(batch), stop)) return base::Cancelled();
      }
      return base::Error();
    });
    std::vector<std::string> got;
    Chunk chunk;
    while (chunks->Recv(chunk)) {
      got.push_back(chunk.Log + ":");
      for (const auto& it : chunk) got.back() += it.Key.str();
    }
    EXPECT_FALSE(g.Wait()) << c.name;
    EXPECT_EQ(got, c.chunks) << c.name;
  }
}

TEST(PipelineChunkOfMaxBytes, RefusesALimitBelowOne) {
  auto [chunks, err] = chunkKeys({perimeter("A")}, 0);
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(err.text(), "ChunkOfMaxBytes must use a chunksize greater than 0");
}

std::pair<std::vector<std::string>, base::Error> batchTexts(size_t keys, std::int64_t size,
                                                            people::CodesRead* read = nullptr) {
  base::TaskGroup g;
  auto input = base::MakeChannel<ItemBatch>(0);
  auto batches = people::chunk(g, input, size, read);
  g.Go([&, input](std::stop_token stop) {
    base::CloseOnExit<ItemBatch> close(input);
    ItemBatch batch;
    for (size_t i = 0; i < keys; ++i) {
      std::string key(1, static_cast<char>('A' + i % 26));
      key += std::to_string(i);
      batch.push_back(perimeter(key));
      if (batch.size() == 7 && !input->Send(std::exchange(batch, {}), stop)) {
        return base::Cancelled();
      }
    }
    if (!batch.empty() && !input->Send(std::move(batch), stop)) return base::Cancelled();
    return base::Error();
  });
  std::vector<std::string> texts;
  std::string text;
  while (batches->Recv(text)) texts.push_back(text);
  return {texts, g.Wait()};
}

TEST(PipelinePeopleChunk, BatchesOfFixedCount) {
  for (auto [keys, want] : std::vector<std::pair<size_t, std::vector<size_t>>>{
           {120, {50, 50, 20}}, {100, {50, 50}}, {0, {}}, {1, {1}}}) {
    people::CodesRead read;
    auto [texts, err] = batchTexts(keys, 50, &read);
    EXPECT_TRUE(err.ok());
    // What the download's bar counts as read, known final once the input has ended.
    EXPECT_EQ(read.count.load(), keys);
    EXPECT_TRUE(read.all.load());
    std::vector<size_t> counts;
    for (const std::string& t : texts) counts.push_back(std::count(t.begin(), t.end(), ',') + 1);
    EXPECT_EQ(counts, want) << keys;
  }
  auto [three, err] = batchTexts(3, 50);
  EXPECT_EQ(three, std::vector<std::string>{"A0,B1,C2"});
  auto [refused, err2] = batchTexts(3, 0);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(err2.text(), "Chunk size must be greater than 0");
}

// A code holding a comma or a quote stays one code: it travels quoted in its batch.
TEST(PipelinePeopleChunk, ACodeHoldingACommaIsQuotedInItsBatch) {
  base::TaskGroup g;
  auto input = base::MakeChannel<ItemBatch>(0);
  auto batches = people::chunk(g, input, 50);
  g.Go([&, input](std::stop_token stop) {
    base::CloseOnExit<ItemBatch> close(input);
    ItemBatch batch;
    for (const char* key : {"1,5", "A", "say \"x\""}) batch.push_back(perimeter(key));
    return input->Send(std::move(batch), stop) ? base::Error() : base::Cancelled();
  });
  std::vector<std::string> texts;
  std::string text;
  while (batches->Recv(text)) texts.push_back(text);
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(texts, std::vector<std::string>{"\"1,5\",A,\"say \"\"x\"\"\""});
}

TEST(PipelineChunkOfMaxBytes, CancellationClosesTheOutput) {
  base::CapturedConsole console;
  base::TaskGroup g;
  auto input = base::MakeChannel<ItemBatch>(0);
  ChunkChannel chunks = ChunkOfMaxBytes(g, input, 10, console);
  g.Go([input](std::stop_token stop) {
    base::CloseOnExit<ItemBatch> close(input);
    for (int i = 0; i < 100; ++i) {
      std::string key = "K";
      key += std::to_string(i);
      if (!input->Send(ItemBatch{perimeter(key)}, stop)) return base::Cancelled();
    }
    return base::Error();
  });
  Chunk chunk;
  ASSERT_TRUE(chunks->Recv(chunk));
  g.Go([](std::stop_token) { return base::Error::Msg("upload failed"); });
  while (chunks->Recv(chunk)) {
  }
  EXPECT_EQ(g.Wait().text(), "upload failed");
}

}  // namespace
}  // namespace kavro::common
