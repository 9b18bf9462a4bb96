#include <gtest/gtest.h>

#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace kavro::base::json {
namespace {

struct Record {
  bool flag = false;
  std::string name;
  std::int64_t count = 0;
  std::optional<DateTime> when;
};

Error decode(std::string_view text, Record& out) {
  Value root;
  if (Error err = Parse(text, root)) return err;
  ObjectReader reader(root, "Record");
  reader.Bool("Flag", out.flag);
  reader.Text("Name", out.name);
  reader.Int("Count", out.count);
  reader.Time("When", out.when);
  return reader.error();
}

TEST(JsonRead, KeysMatchWithoutRegardToCaseAndExactMatchWins) {
  Record r;
  ASSERT_FALSE(decode(R"({"FLAG":true,"name":"a","cOuNt":7,"unknown":[1,2]})", r));
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.count, 7);

  Record exact;
  ASSERT_FALSE(decode(R"({"name":"fold","Name":"exact","NAME":"other"})", exact));
  EXPECT_EQ(exact.name, "exact");
}

TEST(JsonRead, NullAndMissingLeaveFieldsEmpty) {
  Record r;
  ASSERT_FALSE(decode(R"({"Flag":null,"Name":null,"When":null})", r));
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.name, "");
  EXPECT_FALSE(r.when.has_value());
  Record fromNull;
  EXPECT_FALSE(decode("null", fromNull));
}

TEST(JsonRead, RejectsWrongTypesFractionsAndBadDocuments) {
  const char* bad[] = {
      R"({"Flag":"true"})",        R"({"Name":5})",    R"({"Count":1.5})",
      R"({"Count":1e3})",          R"({"Count":"7"})", R"({"Count":18446744073709551615})",
      R"({"When":"yesterday"})",   R"([1,2])",         "",
      "{\"Name\":\"a\"} trailing", R"({"Name":"a")",
  };
  for (const char* text : bad) {
    Record r;
    EXPECT_TRUE(decode(text, r)) << text;
  }
}

TEST(JsonRead, KeepsArbitraryValuesAndLargeNumbersAsDoubles) {
  Value root;
  ASSERT_FALSE(Parse(R"({"a":{"b":[1,"x",null,true]},"big":9007199254740993})", root));
  const Object& object = root.asObject();
  const Array& list = object.at("a").asObject().at("b").asArray();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].asString(), "x");
  EXPECT_TRUE(list[2].isNull());
  EXPECT_EQ(object.at("big").asNumber().value, 9007199254740992.0);
}

TEST(JsonRead, DateTimesKeepTheirOwnOffset) {
  struct Case {
    const char* text;
    bool ok;
    int hour, day, offsetMinutes;
    std::int64_t nanosecond = 0;
  } cases[] = {
      {"2024-03-07T09:05:02Z", true, 9, 7, 0},
      {"2024-03-07T23:59:59.123456789+05:30", true, 23, 7, 330, 123'456'789},
      {"2024-03-07T23:59:59.1234567891234Z", true, 23, 7, 0, 123'456'789},
      {"2024-03-07T23:59:59.5Z", true, 23, 7, 0, 500'000'000},
      {"2024-02-29T00:00:00-08:00", true, 0, 29, -480},
      {"2023-02-29T00:00:00Z", false, 0, 0, 0},
      {"2024-03-07 09:05:02Z", false, 0, 0, 0},
      {"2024-03-07T09:05:02", false, 0, 0, 0},
      {"2024-13-07T09:05:02Z", false, 0, 0, 0},
      {"2024-03-07T09:05:02.Z", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DateTime t;
    Error err = ParseDateTime(c.text, t);
    EXPECT_EQ(err.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t.hour, c.hour) << c.text;
    EXPECT_EQ(t.day, c.day) << c.text;
    EXPECT_EQ(t.offsetMinutes, c.offsetMinutes) << c.text;
    EXPECT_EQ(t.nanosecond, c.nanosecond) << c.text;
  }
}

// Lone surrogates are what a service that cuts texts at UTF-16 code units sends.
TEST(JsonRead, LoneSurrogateEscapesDecodeAsReplacementCharacter) {
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {R"("a\ud800b")", "a\uFFFDb"},    {R"("\udc00")", "\uFFFD"},
      {R"("\ud800\u0041")", "\uFFFDA"}, {R"("\ud83d\ude00\ud83d")", "\U0001F600\uFFFD"},
      {R"("\\ud800")", "\\ud800"},
  };
  for (const Case& c : cases) {
    const std::string document = std::string(R"({"Name":)") + c.text + "}";
    Record r;
    EXPECT_FALSE(decode(document, r)) << c.text;
    EXPECT_EQ(r.name, c.decoded) << c.text;

    // Both ways of reading record lists: the tree, and the token reading that "-0" forces.
    for (const char* other : {"0", "-0"}) {
      const std::string list = std::string(R"({"other":)") + other + R"(,"Items":[{"a":)" + c.text +
                               R"(}],"Name":)" + c.text + "}";
      RecordListReader reader;
      RecordList records;
      ASSERT_FALSE(reader.Read(list, "Items", {}, records)) << list;
      ASSERT_EQ(records.texts.size(), 1u);
      std::string item = R"({"a":)";
      AppendString(item, c.decoded);
      EXPECT_EQ(records.texts[0], item + "}") << list;
      EXPECT_EQ(FindField(records.others, "Name")->asString(), c.decoded) << list;
    }
  }
}

// One stray byte of another encoding must not cost a whole answer: each byte that is not part of
// well-formed UTF-8 reads as U+FFFD, and the valid bytes around it stay as sent.
TEST(JsonRead, BytesThatAreNotUtf8DecodeAsReplacementCharacters) {
  struct Case {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"caf\xE9", "caf\uFFFD"},                      // a Latin-1 letter
      {"\xC3\xA9\xFF", "\u00E9\uFFFD"},              // valid, then a byte never in UTF-8
      {"\xE2\x82x", "\uFFFD\uFFFDx"},                // a sequence cut short
      {"\xC0\xAF", "\uFFFD\uFFFD"},                  // an overlong form of "/"
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},        // a surrogate written as UTF-8
      {"\xF0\x9F\x98\x80\x80", "\U0001F600\uFFFD"},  // a stray continuation byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded);
    const std::string quoted = std::string("\"") + c.text + "\"";
    Record r;
    EXPECT_FALSE(decode(R"({"Name":)" + quoted + "}", r));
    EXPECT_EQ(r.name, c.decoded);

    // Both ways of reading record lists, and the key found inside a record.
    const std::string_view keyPath[] = {"k"};
    for (const char* other : {"0", "-0"}) {
      const std::string list = std::string(R"({"other":)") + other + R"(,"Items":[{"k":)" + quoted +
                               R"(}],"Name":)" + quoted + "}";
      RecordListReader reader;
      RecordList records;
      ASSERT_FALSE(reader.Read(list, "Items", keyPath, records)) << other;
      ASSERT_EQ(records.texts.size(), 1u);
      std::string item = R"({"k":)";
      AppendString(item, c.decoded);
      EXPECT_EQ(records.texts[0], item + "}") << other;
      EXPECT_EQ(records.keys[0], c.decoded) << other;
      EXPECT_EQ(FindField(records.others, "Name")->asString(), c.decoded) << other;
    }
  }
}

// The recursive readers would run out of stack long before a hostile nesting ends.
TEST(JsonRead, NestingBeyondTheLimitFailsOnEveryPathWithoutCrashing) {
  constexpr const char* kTooDeep =
      "invalid JSON: The JSON document was too deep (too many nested objects and arrays)";
  for (size_t depth : {size_t{100}, size_t{2000}, size_t{1'000'000}}) {
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const bool fits = depth < 1000;
    SCOPED_TRACE(depth);

    Value tree;
    Error err = Parse(R"({"a":)" + nested + "}", tree);
    EXPECT_EQ(err.text(), fits ? "" : kTooDeep);

    for (const char* other : {"0", "-0"}) {
      const std::string list =
          std::string(R"({"other":)") + other + R"(,"Items":[{"a":)" + nested + "}]}";
      RecordListReader reader;
      RecordList records;
      err = reader.Read(list, "Items", {}, records);
      EXPECT_EQ(err.text(), fits ? "" : kTooDeep) << other;
      if (fits) {
        EXPECT_EQ(records.texts.at(0), R"({"a":)" + nested + "}");
      }

      const std::string member = std::string(R"({"other":)") + other + R"(,"a":)" + nested + "}";
      err = reader.Read(member, "Items", {}, records);
      EXPECT_EQ(err.text(), fits ? "" : kTooDeep) << other;
    }
  }
}

}  // namespace
}  // namespace kavro::base::json
