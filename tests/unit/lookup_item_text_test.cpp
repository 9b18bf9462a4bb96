// The items' final text across the two readings of a lookup answer: the one-pass scanner that
// takes most answers, and the parser that takes what the scanner declines. The expected texts
// are the ones the parser-only reading wrote, kept as the reference.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "common/request/lookup.hpp"
#include "people/people.hpp"

namespace kavro::common {
namespace {

// Items are keyed as the people collection type says.
const std::vector<std::string_view>& kPersonKey = people::kCollectionType.itemKey;

// A record whose escaped member name the scanner declines, so that a page holding it takes the
// parser's reading.
constexpr const char* kToParser = R"({"\u0061":1})";

// A number's text as the writer gives the double it reads as.
std::string viaDouble(const std::string& token) {
  // from_chars must consume the whole token. A token it cannot read, or one beyond the double
  // range such as "1e400", gives "", and the random test takes that as a sign to draw again.
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return "";
  std::string text;
  // The writer switches notation by magnitude, as the table shows: 1e-6 is written "0.000001" but
  // 1e-7 as "1e-7", and 9.999999e20 in plain digits but 1e21 as "1e+21".
  base::json::AppendNumber(text, value);
  return text;
}

// The items' texts of one page holding `tokens` as one record's list of numbers.
std::string numbersItem(base::json::RecordListReader& reader,
                        const std::vector<std::string>& tokens) {
  // Joins the tokens with commas, so {"1","2.5"} becomes the list "1,2.5" inside one record that
  // is the page's only item. No Meta member is sent.
  std::string list;
  for (const std::string& token : tokens) list += (list.empty() ? "" : ",") + token;
  KALookupPage page;
  // A false result is a successful decode. One reader is shared by every call in a test, so state
  // left from an earlier page would show up here as a wrong text.
  EXPECT_FALSE(DecodeLookupPage(reader, R"({"Items":[{"n":[)" + list + "]}]}", kPersonKey, page));
  // A page without items gives "", so the comparison fails instead of indexing past the end.
  return page.Items.empty() ? "" : page.Items[0];
}

// Builds the expected item for the same list. It is a record whose single member "n" needs no
// sorting, so only the numbers' texts can differ.
std::string numbersText(const std::vector<std::string>& texts) {
  std::string list;
  for (const std::string& text : texts) list += (list.empty() ? "" : ",") + text;
  return R"({"n":[)" + list + "]}";
}

// Each token is first checked against the double writer alone, then all of them go through one
// page. A mismatch therefore shows whether the writer or the page reading departs from the table.
TEST(LookupItemText, FractionsAndExponentsAsTheDoubleWriterGivesThem) {
  // Pairs of token and written text. For example, "1.234567890123e20" reads as the double whose
  // exact integer is 123456789012300005376, and below 1e21 that integer is written in full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3.2e-05", "0.000032"},
      {"-3.2E-5", "-0.000032"},
      {"1e-6", "0.000001"},
      {"1.0e-6", "0.000001"},
      {"9.99999999999999e-7", "9.99999999999999e-7"},
      {"0.0000001", "1e-7"},
      {"0.00000012300", "1.23e-7"},
      {"1.5e14", "150000000000000"},
      {"1.2345678901234e14", "123456789012340"},
      {"123456789012345e-20", "0.00000123456789012345"},
      {"1.25e2", "125"},
      {"12.5e-1", "1.25"},
      {"100.00", "100"},
      {"0.10e1", "1"},
      {"5e0", "5"},
      {"1e15", "1000000000000000"},
      {"1.234567890123e20", "123456789012300005376"},
      {"9.999999e20", "999999900000000016384"},
      {"1.00e21", "1e+21"},
      {"-2.50E+22", "-2.5e+22"},
      {"0.0000012300e3", "0.00123"},
      {"1e290", "1e+290"},
      {"1e-290", "1e-290"},
      {"1e291", "1e+291"},
      {"4.9e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1e00000000000000000007", "10000000"},
      {"123456789012345.6", "123456789012345.6"},
      {"0.1234567890123456789", "0.12345678901234568"},
      {"-0.0e-3", "-0"},
      {"0e999999", "0"},
  };
  // One reader and one page serve the whole table, so every case also sits beside all the others
  // in the same list.
  base::json::RecordListReader reader;
  std::vector<std::string> tokens;
  std::vector<std::string> texts;
  for (const auto& [token, text] : cases) {
    EXPECT_EQ(viaDouble(token), text) << token;
    tokens.push_back(token);
    texts.push_back(text);
  }
  EXPECT_EQ(numbersItem(reader, tokens), numbersText(texts));
}

TEST(LookupItemText, RandomFractionsMatchTheDoubleWriter) {
  // A fixed seed draws the same pages on every run, so a failing page number can be reproduced.
  std::mt19937_64 rng(11);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Digits with many zeros, so that leading and trailing zeros and short forms come up often.
  auto digits = [&](int n) {
    std::string text;
    // A digit is '0' whenever below(3) gives 0, and below(10) can give 0 too, so zeros come up
    // more than one time in three.
    for (int i = 0; i < n; ++i) text += static_cast<char>('0' + (below(3) == 0 ? 0 : below(10)));
    return text;
  };
  base::json::RecordListReader reader;
  for (int page = 0; page < 400; ++page) {
    std::vector<std::string> tokens;
    std::vector<std::string> texts;
    while (tokens.size() < 50) {
      std::string token = below(2) == 0 ? "-" : "";
      // One time in four the integer part is a lone 0. Otherwise it starts with 1 to 9 and has up
      // to 17 more digits, so it never has a leading zero.
      if (below(4) == 0) {
        token += '0';
      } else {
        token += static_cast<char>('1' + below(9));
        token += digits(below(18));
      }
      // Three tokens in four get a fraction of 1 to 18 digits.
      const bool fraction = below(4) != 0;
      if (fraction) {
        token += '.';
        token += digits(1 + below(18));
      }
      // A token without a fraction always gets an exponent, so a bare integer is never drawn. A
      // token with a fraction gets one half the time.
      if (!fraction || below(2) == 0) {
        token += below(2) == 0 ? 'e' : 'E';
        // The exponent's sign is written two times in three, and one time in four a leading 0
        // comes before its digits.
        if (below(3) != 0) token += below(2) == 0 ? '+' : '-';
        if (below(4) == 0) token += '0';
        // Mostly near the borders of plain notation, now and then near the ends of the range.
        token += std::to_string(below(5) == 0 ? below(330) : below(28));
      }
      // Tokens the double reading rejects, such as a nonzero value with exponent +329, are
      // dropped. Each page thus holds exactly 50 tokens, all with a reference text.
      const std::string text = viaDouble(token);
      if (text.empty()) continue;
      tokens.push_back(token);
      texts.push_back(text);
    }
    // ASSERT ends the test at the first differing page and prints its index.
    ASSERT_EQ(numbersItem(reader, tokens), numbersText(texts)) << page;
  }
}

// The item is the record as the service sends it. The text is its expected final text, and the key
// is the value found under the people collection's item key, or empty when none is found.
struct ItemCase {
  std::string item;
  std::string text;
  std::string key;
};

TEST(LookupItemText, TrickyRecordsGetTheSameTextOnEitherReading) {
  // As these cases show, members are sorted by their bytes at every depth and the last of a
  // repeated name wins. Escapes come out in one form, and only a string taxId under the top-level
  // "base" gives the key. A nested one, or one under a differently cased name, gives none.
  const std::vector<ItemCase> cases = {
      {R"({"a":[{"b":{"c":[[[{"z":1,"y":{},"x":[[[[[[[[[[[[[[[[[[[[{"q":[{"p":{"o":{}}}]}]]]]]]]]]]]]]]]]]]]]}]]]}}]})",
       R"({"a":[{"b":{"c":[[[{"x":[[[[[[[[[[[[[[[[[[[[{"q":[{"p":{"o":{}}}]}]]]]]]]]]]]]]]]]]]]],"y":{},"z":1}]]]}}]})",
       ""},
      {R"({"s":"\"\\\/\b\f\n\r\t\u0000\u001f\u007f\u0041<>&\uD83D\uDE00\u00e9\u2028\u2029\uffff"})",
       R"({"s":"\"\\/\u0008\u000c\n\r\t\u0000\u001f)"
       "\177"
       R"(A\u003c\u003e\u0026😀é\u2028\u2029)"
       "\357\277\277"
       R"("})",
       ""},
      {R"({"k\u0065y":1,"a\"b":2,"a":3,"\u00e9":4,"e":5})",
       R"({"a":3,"a\"b":2,"e":5,"key":1,"é":4})", ""},
      {R"({"n":[18446744073709551616,-9223372036854775809,123456789012345678901234567890,-123456789012345678901234567890,9223372036854775807,-9223372036854775808,18446744073709551615,0,-1]})",
       R"({"n":[18446744073709551616,-9223372036854775809,123456789012345678901234567890,-123456789012345678901234567890,9223372036854775807,-9223372036854775808,18446744073709551615,0,-1]})",
       ""},
      {R"({"z":[-0,-0.0,-0e0,0e0,0.0,-0E-0,0E+5]})", R"({"z":[-0,-0,-0,0,0,-0,0]})", ""},
      {R"({"e":[1e0,1E+2,2.5e-3,1e300,5e-324,1.7976931348623157e308,4.9e-324,1e-7,1e-6,9.999999e20,1e21,123e-2,0.1,0.30000000000000004,1.00000000000000000000001,100000000000000000000000.0,3.14159265358979323846264338327950288]})",
       R"({"e":[1,100,0.0025,1e+300,5e-324,1.7976931348623157e+308,5e-324,1e-7,0.000001,999999900000000016384,1e+21,1.23,0.1,0.30000000000000004,1,1e+23,3.141592653589793]})",
       ""},
      {R"({"t":"Niccolò Ĳ 日本語 😀 \u2028 raw: ","é":"ü","z":"","a":"\u0000x"})",
       R"({"a":"\u0000x","t":"Niccolò Ĳ 日本語 😀 \u2028 raw: ","z":"","é":"ü"})", ""},
      {R"({"o":{},"a":[],"c":[{},[],[[]],{"":{}}],"":""})",
       R"({"":"","a":[],"c":[{},[],[[]],{"":{}}],"o":{}})", ""},
      {R"({ "b" : [ 1 , 2 ] ,)"
       "\011"
       R"("a")"
       "\012"
       R"(: { "d" : null , "c" : true , "c" : false } })",
       R"({"a":{"c":false,"d":null},"b":[1,2]})", ""},
      {R"({"base":{"taxId":"A\u0042C","x":1},"a":0})", R"({"a":0,"base":{"taxId":"ABC","x":1}})",
       R"(ABC)"},
      {R"({"base":{"taxId":"FIRST"},"z":1,"base":{"taxId":"SECOND","taxId":"THIRD"}})",
       R"({"base":{"taxId":"THIRD"},"z":1})", R"(THIRD)"},
      {R"({"base":{"taxId":"K","zz":{"base":{"taxId":"NOPE"}}},"list":[{"base":{"taxId":"NO"}}]})",
       R"({"base":{"taxId":"K","zz":{"base":{"taxId":"NOPE"}}},"list":[{"base":{"taxId":"NO"}}]})",
       R"(K)"},
      {R"({"b":1,"a":2,"b":3,"a":4,"c":{"y":1,"x":2,"y":3}})", R"({"a":4,"b":3,"c":{"x":2,"y":3}})",
       ""},
      {R"({"ab":1,"a":2,"a b":3,"A":4,"_":5,"~":6,"":7,"aa":8})",
       R"({"":7,"A":4,"_":5,"a":2,"a b":3,"aa":8,"ab":1,"~":6})", ""},
      {R"({"long":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa<bbbbbbbbbbbbbbbbbbbbbbbbb>cccccccccccccccccccc&","tab":"a\tb","ctl":"\u0001\u001e"})",
       R"({"ctl":"\u0001\u001e","long":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u003cbbbbbbbbbbbbbbbbbbbbbbbbb\u003ecccccccccccccccccccc\u0026","tab":"a\tb"})",
       ""},
      {R"(null)", R"(null)", ""},
      {R"({"Base":{"taxId":"X"},"base":{"TaxId":"Y"}})",
       R"({"Base":{"taxId":"X"},"base":{"TaxId":"Y"}})", ""},
      // Text bytes beyond ASCII as they came, but for U+2028 and U+2029.
      {"{\"b\":\"\303\251\342\200\250\360\237\230\200\"}", R"({"b":"é\u2028😀"})", ""},
      {"{\"\303\251\":1,\"e\":2,\"\342\200\250\":3}", R"({"e":2,"é":1,"\u2028":3})", ""},
      {"{\"a\":\"\342\200\250\",\"<a&b>\":\"0123456789abcdef&x\342\200\240y\342\200\251\"}",
       R"({"\u003ca\u0026b\u003e":"0123456789abcdef\u0026x†y\u2029","a":"\u2028"})", ""},
      {R"({"a":[)" + std::string(200, '[') + std::string(200, ']') + "]}",
       R"({"a":[)" + std::string(200, '[') + std::string(200, ']') + "]}", ""},
      {R"({"b":[1e-400]})", R"({"b":[0]})", ""},
      // Escapes already in the writer's own form, beside ones it writes otherwise.
      {R"({"a":"x\u003cy\u0026z\u003e \"q\" \\ \n\r\t \u0000\u001f \u2028\u2029 é","b":"\u003C\u0026","c":"\u000a\/\u0041","d":"\u0026<","e":"\u003c)"
       "\342\200\250\"}",
       R"({"a":"x\u003cy\u0026z\u003e \"q\" \\ \n\r\t \u0000\u001f \u2028\u2029 é","b":"\u003c\u0026","c":"\n/A","d":"\u0026\u003c","e":"\u003c\u2028"})",
       ""},
      // Lone surrogate escapes stand for U+FFFD.
      {R"({"b":"\ud800","c":"\udc00\ud800x"})",
       "{\"b\":\"\357\277\275\",\"c\":\"\357\277\275\357\277\275x\"}", ""},
  };
  // One reader serves every case and both neighbours.
  base::json::RecordListReader reader;
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.item);
    // Beside "{}" the scanner can take the page. Beside kToParser the whole page goes to the
    // parser, so each expected text and key must come out of both readings.
    for (const char* neighbour : {"{}", kToParser}) {
      KALookupPage page;
      // Doubled braces are fmt's escape for literal ones. The item goes first, so its text and key
      // sit at index 0.
      const std::string body =
          fmt::format(R"({{"Items":[{},{}],"Meta":{{"Count":2}}}})", c.item, neighbour);
      // A false result is success. ASSERT stops this case before indexing a short Items list.
      ASSERT_FALSE(DecodeLookupPage(reader, body, kPersonKey, page));
      ASSERT_EQ(page.Items.size(), 2u);
      EXPECT_EQ(page.Items[0], c.text);
      EXPECT_EQ(page.Keys[0], c.key);
      EXPECT_EQ(page.Meta.Count, 2);
    }
  }
}

// Envelope member names match without regard to case. Among several, an exact spelling wins, else
// the last one. A repeated Meta keeps the last. Items as null gives no items, and unknown members
// are skipped whatever they hold. Error true only sets a flag on a page that still decodes.
TEST(LookupItemText, EnvelopesChooseTheirListAndMetaAlike) {
  // Holds the expected item texts in order, the Meta count and the Error flag.
  struct Case {
    std::string body;
    std::vector<std::string> items;
    std::int64_t count;
    bool error;
  };
  const std::vector<Case> cases = {
      {R"( {"items" : [ {"b":1,"a":2} , null ] , "meta":{"count":7,"offset":50},)"
       R"( "error":false, "message":"", "errors":{} } )",
       {R"({"a":2,"b":1})", "null"},
       7,
       false},
      // An exact name wins over the others; among those, the last one.
      {R"({"ITEMS":[{"a":1}],"Items":[{"b":2}],"items":[{"c":3}],"Meta":{"Count":3}})",
       {R"({"b":2})"},
       3,
       false},
      {R"({"items":[{"c":3}],"ITEMS":[{"a":1}],"Meta":{"Count":3}})", {R"({"a":1})"}, 3, false},
      {R"({"Items":null,"Meta":{"Count":0}})", {}, 0, false},
      {R"({"Meta":{"Count":1},"Meta":{"Count":2},"Other":{"n":[1,2.5,"\u00e9"]}})", {}, 2, false},
      {R"({"Error":true,"Message":"bad thing","Code":"X1","Items":[]})", {}, 0, true},
  };
  base::json::RecordListReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    KALookupPage page;
    // Every case here decodes; only the chosen list, the count and the flag differ.
    ASSERT_FALSE(DecodeLookupPage(reader, c.body, kPersonKey, page));
    EXPECT_EQ(page.Items, c.items);
    EXPECT_EQ(page.Meta.Count, c.count);
    EXPECT_EQ(page.Error, c.error);
  }
}

// Each malformed item is declined by the scanner and must still make the parser fail, so a true
// result is expected.
TEST(LookupItemText, AnswersTheScannerDeclinesStillFail) {
  base::json::RecordListReader reader;
  for (const std::string item :
       // Bytes that are not UTF-8 are no failure: they read as U+FFFD (see the JSON reader's
       // tests).
       {"{\"b\":\"a\001\"}", "{\"b\":\"\t\"}", R"({"b":"\x"})", R"({"b":1e400})", R"({"b":01})",
        R"({"b":1.})", R"({"b":.5})", R"({"b":+1})", R"({"b":-})", R"({"b":1e})", R"({"b":tru})",
        R"({"b":nullx})", R"({"b":1,})", R"({"b" 1})", R"({"b":[1 2]})", R"({"b":"open)",
        // Beside "-0" these once ended the process with an uncaught
        // exception.
        R"({"a":-0,"b":nx})", R"({"a":-0,"b":[nul]})"}) {
    SCOPED_TRACE(item);
    // A fresh page is made for each body.
    KALookupPage page;
    EXPECT_TRUE(DecodeLookupPage(reader, R"({"Items":[)" + item + R"(],"Meta":{"Count":1}})",
                                 kPersonKey, page));
  }
  // These failures sit in the envelope rather than in an item: text after it or a missing end,
  // bytes before the object, a count beyond 64 bits or written with an exponent, a non-boolean
  // Error, and a non-empty Errors object where an empty one decoded above. Also here: Items that
  // is not a list of records, and a malformed member after the list.
  for (const std::string body :
       {R"({"Items":[{"b":1}]} x)", R"({"Items":[{"b":1}])", "\357\273\277{\"Items\":[]}",
        R"({"Items":[{"b":1}],"Meta":{"Count":99999999999999999999}})",
        R"({"Items":[{"b":1}],"Meta":{"Count":1e2}})", R"({"Items":[{"b":1}],"Error":"yes"})",
        R"({"Items":[{"b":1}],"Errors":{"a":1}})", R"({"Items":{"a":1}})", R"({"Items":[1]})",
        R"({"Items":[{"a":-0}],"b":nul})"}) {
    SCOPED_TRACE(body);
    KALookupPage page;
    // A true result is the failure.
    EXPECT_TRUE(DecodeLookupPage(reader, body, kPersonKey, page));
  }
}

}  // namespace
}  // namespace kavro::common
