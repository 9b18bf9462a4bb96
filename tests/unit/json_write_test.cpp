// The bytes of written JSON: escapes, number forms, compact and indented layouts.
#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace kavro::base::json {
namespace {

TEST(JsonWrite, EscapesTextsSafely) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\x01", "\"\\n\\r\\t\\u0001\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFFz", "\"bad\\ufffdz\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& [in, expected] : cases) {
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, expected);
  }
}

TEST(JsonWrite, NumbersInShortestRoundTripForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    AppendNumber(out, value);
    EXPECT_EQ(out, expected) << value;
  }
}

TEST(JsonWrite, CompactAndIndentedLayouts) {
  Writer compact;
  compact.BeginObject().Key("items").BeginArray().Raw("{\"a\":1}").Raw("{}").EndArray();
  compact.Key("meta").BeginObject().Key("count").Uint(2).EndObject().EndObject();
  EXPECT_EQ(compact.str(), "{\"items\":[{\"a\":1},{}],\"meta\":{\"count\":2}}");

  Writer indented(4);
  indented.BeginObject().Key("errors").BeginObject().EndObject();
  indented.Key("items").BeginObject().Key("K1").String("valid").EndObject();
  indented.Key("meta").BeginObject().Key("input_size").Uint(1).Key("valid").Uint(1).EndObject();
  indented.EndObject();
  EXPECT_EQ(indented.str(),
            "{\n"
            "    \"errors\": {},\n"
            "    \"items\": {\n"
            "        \"K1\": \"valid\"\n"
            "    },\n"
            "    \"meta\": {\n"
            "        \"input_size\": 1,\n"
            "        \"valid\": 1\n"
            "    }\n"
            "}");
}

}  // namespace
}  // namespace kavro::base::json
