// Durations, %q quoting, Unicode trimming and URL escaping: small pure functions whose exact
// output other code and the service rely on.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "base/url.hpp"

namespace kavro::base {
namespace {

using namespace std::chrono_literals;

// A huge --retry-interval doubled per attempt must not wrap into a short or negative wait.
TEST(Duration, BackoffDoublesAndSaturates) {
  // Backoff is expected to double the interval once per attempt and clamp at Duration::max()
  // instead of overflowing. Attempt 0 returns the interval unchanged.
  struct Case {
    Duration interval;
    std::int64_t attempt;
    Duration expected;
  } cases[] = {
      {kSecond, 0, kSecond},
      {kSecond, 2, 4 * kSecond},
      {0ns, 5, 0ns},
      {Duration::max() / 2, 1, Duration::max() - 1ns},
      {Duration::max() / 2 + 1ns, 1, Duration::max()},
      {Duration::max() / 2 + 1ns, 2, Duration::max()},
      {1ns, 62, Duration{Duration::rep{1} << 62}},
      {1ns, 63, Duration::max()},
      {1ns, 200, Duration::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Backoff(c.interval, c.attempt), c.expected)
        << FormatDuration(c.interval) << " " << c.attempt;
  }
}

TEST(Duration, ParsesEveryUnitAndCombination) {
  const std::vector<std::pair<std::string, Duration>> cases = {
      {"0", 0ns},
      {"1s", kSecond},
      {"500ms", 500 * kMillisecond},
      {"1m30s", 90 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"2us", 2us},
      {"2\xC2\xB5s", 2us},
      {"3ns", 3ns},
      {"-1.5s", -1500 * kMillisecond},
      {"+2m", 120 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1h0m0.000000001s", 3600 * kSecond + 1ns},
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  // ParseDuration returns an error, so false means it parsed. The -7ns preset shows that the
  // result really overwrote d.
  for (const auto& [text, expected] : cases) {
    Duration d = -7ns;
    EXPECT_FALSE(ParseDuration(text, d)) << text;
    EXPECT_EQ(d, expected) << text;
  }
  // The rejects include: a bare number other than "0", a unit with no number, signs after the
  // value or doubled, and a value one nanosecond past max. The negative spelling of that same
  // value is accepted above as min.
  for (const char* bad : {"", "1", "s", "1x", ".s", "1.s.", "2562047h47m16.854775808s",
                          "99999999999999999999s", "1s-", "--1s"}) {
    Duration d{};
    EXPECT_TRUE(ParseDuration(bad, d)) << bad;
  }
}

// Values under a second use a single unit (ms, µs, ns). From a minute up the form is h/m/s, and
// the seconds may carry a fraction.
TEST(Duration, PrintsTheShortForm) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {0ns, "0s"},
      {kSecond, "1s"},
      {64 * kSecond, "1m4s"},
      {3600 * kSecond, "1h0m0s"},
      {1500 * kMillisecond, "1.5s"},
      {500 * kMillisecond, "500ms"},
      {2us, "2\xC2\xB5s"},
      {7ns, "7ns"},
      {-2 * kSecond, "-2s"},
      // The ends of the range, the smallest one having no positive counterpart.
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

TEST(Text, QuotesLikePercentQ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", "\"\\xff\""},
      {"\xEF\xBB\xBFx", "\"\\ufeffx\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << in;
}

// Both ends are trimmed of Unicode white space, not only ASCII. An invalid byte is kept as text,
// and only the space after it is cut.
TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  RSSMRA80A01H501U \t\r\n", "RSSMRA80A01H501U"},
      {"\xC2\xA0"
       "abc"
       "\xE3\x80\x80",
       "abc"},  // no-break space, ideographic space
      {"\xE2\x80\x83"
       "a b"
       "\xC2\x85",
       "a b"},  // em space, next line
      {"\xE2\x80\x8B"
       "zw",
       "\xE2\x80\x8B"
       "zw"},  // zero-width space is not white space
      {"   ", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TrimSpace(in), out) << in;
}

// QueryEscape turns a space into '+', while PathEscape turns it into %20; both escape '/'.
// EncodeForm writes keys sorted, repeats a key once per value, and escapes '*' and ','.
TEST(Url, EscapesQueriesPathsAndForms) {
  EXPECT_EQ(QueryEscape("a b&c=d+e/f~g.h_i-j"), "a+b%26c%3Dd%2Be%2Ff~g.h_i-j");
  EXPECT_EQ(QueryEscape("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(PathEscape("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(PathEscape("alpha-1_v.2"), "alpha-1_v.2");
  Values form = {
      {"taxIds", {"A,B"}}, {"limit", {"50"}}, {"packages", {"*", "base"}}, {"token", {"t&k"}}};
  EXPECT_EQ(EncodeForm(form), "limit=50&packages=%2A&packages=base&taxIds=A%2CB&token=t%26k");
}

}  // namespace
}  // namespace kavro::base
