/*
 * Serves a synthetic people directory. POST /v2/people answers for every well-formed tax code in
 * the request with records built only from FNV-1a hashes of the code, so the same code yields the
 * same names, numbers and sections on every run. RecordCount decides how many records a code has,
 * and AppendPersonRecord writes one record's chosen sections. The route pages across all records
 * of all codes with limit and offset. Nothing is stored, and every answer is recomputed from the
 * request.
 */
#include "people.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "store.hpp"

namespace kavro::sandbox {
namespace {

// Picked by hash bits: h % 10 and (h >> 8) % 10 index the ten first and last names, and (h >> 16)
// % 8 the eight cities, so the array sizes must match those moduli.
constexpr const char* kFirstNames[] = {"Anna",  "Marco", "Giulia", "Luca",   "Sara",
                                       "Paolo", "Elena", "Davide", "Chiara", "Matteo"};
constexpr const char* kLastNames[] = {"Rossi",  "Bianchi", "Romano", "Colombo", "Ricci",
                                      "Marino", "Greco",   "Bruno",  "Gallo",   "Conti"};
constexpr const char* kCities[] = {"Milano",  "Roma",    "Torino", "Napoli",
                                   "Bologna", "Firenze", "Bari",   "Genova"};

// FNV-1a: a stable spread of codes over the synthetic directory.
std::uint64_t hashOf(std::string_view text, std::uint64_t seed = 0) {
  // The seed is XORed into the offset basis, so seed 0 gives the plain hash and any other seed
  // gives a different value for the same text.
  std::uint64_t h = 14695981039346656037ull ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// "*" asks for every section.
bool wants(const std::vector<std::string>& packages, std::string_view name) {
  for (const std::string& p : packages) {
    if (p == "*" || p == name) return true;
  }
  return false;
}

// Empty pieces are dropped: "a,,b," gives {"a","b"} and "" gives an empty list; looping while
// start <= size reads the piece after the last comma.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Example: "" yields the fallback and "12" yields 12, while "12x" is rejected by the end check and
// "-3" after parsing, by out >= 0.
bool parseCount(const std::string& text, std::int64_t fallback, std::int64_t& out) {
  if (text.empty()) {
    out = fallback;
    return true;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// `first` is shared by all calls for one record, so a comma goes only between sections.
void appendSection(std::string& out, bool& first, std::string_view name, const std::string& body) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += name;
  out += "\":";
  out += body;
}

}  // namespace

// In the pattern, A needs an uppercase A-Z and 0 a digit, so lowercase codes fail here although
// the bulk route's person check accepts them.
bool WellFormedTaxCode(std::string_view code) {
  static constexpr std::string_view kPattern = "AAAAAA00A00A000A";
  if (code.size() != kPattern.size()) return false;
  for (size_t i = 0; i < code.size(); ++i) {
    const bool letter = code[i] >= 'A' && code[i] <= 'Z';
    const bool digit = code[i] >= '0' && code[i] <= '9';
    if (kPattern[i] == 'A' ? !letter : !digit) return false;
  }
  return true;
}

int RecordCount(std::string_view code) {
  // Fewer codes with two records than without any, so that a batch of 50 codes rarely needs
  // a second page, as with the real directory.
  const std::uint64_t bucket = hashOf(code) % 100;
  // Buckets 0-14 give no record (15 in 100), 15-16 give two (2 in 100) and 17-99 give one.
  if (bucket < 15) return 0;
  if (bucket < 17) return 2;
  return 1;
}

void AppendPersonRecord(std::string& out, std::string_view code, int index,
                        const std::vector<std::string>& packages) {
  // Each record of one code gets its own hash: index 0 uses seed 0 and index 1 seed 7919.
  const std::uint64_t h = hashOf(code, static_cast<std::uint64_t>(index) * 7919);
  const std::string taxId = JsonQuote(std::string(code));
  const char* first = kFirstNames[h % 10];
  const char* last = kLastNames[(h >> 8) % 10];
  const char* city = kCities[(h >> 16) % 8];
  bool firstSection = true;
  out += '{';
  if (wants(packages, "base")) {
    // personId lies beyond 2^53, and about one code in a thousand has a registryNumber beyond
    // 64 bits: clients must carry both through unchanged.
    const std::string registry =
        h % 1000 == 7 ? fmt::format("18446744073709551{:010}", (h >> 5) % 10000000000ull)
                      : fmt::format("{}", (h >> 5) % 10000000000ull);
    // Fields come from hash bits, e.g. birth year 1940 + (h >> 20) % 60, so 1940 to 1999, month 1
    // to 12 and day 1 to 28 so every date exists; homonym is true for every record after a code's
    // first.
    appendSection(
        out, firstSection, "base",
        fmt::format(R"({{"taxId":{},"firstName":"{}","lastName":"{}",)"
                    R"("birthDate":"19{:02}-{:02}-{:02}","birthPlace":"{}",)"
                    R"("gender":"{}","personId":{},"registryNumber":{},)"
                    R"("deceased":false,"homonym":{}}})",
                    taxId, first, last, 40 + (h >> 20) % 60, 1 + (h >> 28) % 12, 1 + (h >> 32) % 28,
                    city, (h >> 36) % 2 ? "F" : "M", (std::uint64_t{1} << 53) + (h >> 11) % 1000000,
                    registry, index > 0 ? "true" : "false"));
  }
  if (wants(packages, "kavroIndicators")) {
    // score is h % 1000 over 1000, so 0 to 0.999; the month is one digit from 1 to 9, which keeps
    // the "0{}" month text at two digits.
    appendSection(
        out, firstSection, "kavroIndicators",
        fmt::format(R"({{"score":{},"riskClass":"{}","updated":"2025-0{}-15T08:30:00Z"}})",
                    static_cast<double>(h % 1000) / 1000.0, "ABCDE"[(h >> 3) % 5],
                    1 + (h >> 7) % 9));
  }
  if (wants(packages, "dostraIndicators")) {
    // The cast to a signed type before subtracting 1000 lets growth go negative: it runs from
    // -0.0001 to 0.0000999.
    appendSection(
        out, firstSection, "dostraIndicators",
        fmt::format(R"({{"income":{},"incomeBand":"{}","growth":{}}})", 20000 + (h >> 9) % 180000,
                    (h >> 13) % 2 ? "high" : "medium",
                    static_cast<double>(static_cast<std::int64_t>((h >> 17) % 2000) - 1000) / 1e7));
  }
  if (wants(packages, "companies")) {
    appendSection(out, firstSection, "companies",
                  fmt::format(R"([{{"companyId":"IT{:011}","role":"{}","since":"20{:02}-01-01"}}])",
                              (h >> 19) % 100000000000ull, (h >> 23) % 2 ? "director" : "partner",
                              (h >> 25) % 24));
  }
  if (wants(packages, "shares")) {
    appendSection(
        out, firstSection, "shares",
        fmt::format(R"([{{"companyId":"IT{:011}","percentage":{}}}])", (h >> 29) % 100000000000ull,
                    static_cast<double>((h >> 31) % 10000) / 100.0));
  }
  if (wants(packages, "realEstate")) {
    // {:e} writes exponent form, e.g. 1.234000e+06, so readers of this section meet that number
    // syntax.
    appendSection(out, firstSection, "realEstate",
                  fmt::format(R"({{"properties":{},"estimatedValue":{:e}}})", (h >> 35) % 5,
                              static_cast<double>((h >> 37) % 5000000)));
  }
  if (wants(packages, "socials")) {
    // The profile and bio put '&', '<' and '>' inside JSON strings unescaped, which JSON allows.
    appendSection(
        out, firstSection, "socials",
        fmt::format(R"({{"profile":"https://social.example/p?id={}&lang=it","bio":"<{} {}>"}})",
                    h % 100000, first, last));
  }
  out += '}';
}

void AddPeopleRoutes(httplib::Server& server, const Options& options) {
  server.Post("/v2/people",
              [&options](const httplib::Request& request, httplib::Response& response) {
                // The lookup carries its token in the form body, not in the query.
                if (FormValue(request, "token") != options.token) {
                  SendError(response, 401, "invalid token");
                  return;
                }
                // A missing limit defaults to 50 and a missing offset to 0.
                std::int64_t limit = 0, offset = 0;
                if (!parseCount(FormValue(request, "limit"), 50, limit) ||
                    !parseCount(FormValue(request, "offset"), 0, offset)) {
                  SendError(response, 400, "limit and offset must be whole numbers");
                  return;
                }
                // limit is capped at 1000 after parsing, and the capped value is what meta
                // reports.
                limit = std::min<std::int64_t>(limit, 1000);
                std::vector<std::string> packages = splitList(FormValue(request, "packages"));
                // No packages field, or one holding only commas, asks for every section.
                if (packages.empty()) packages.push_back("*");

                std::string items;
                std::int64_t count = 0;
                for (const std::string& code : splitList(FormValue(request, "taxIds"))) {
                  // Malformed codes are skipped and add nothing to count.
                  if (!WellFormedTaxCode(code)) continue;
                  const int records = RecordCount(code);
                  for (int index = 0; index < records; ++index, ++count) {
                    // count numbers every record of every well-formed code, on the page or not, so
                    // meta.count is the total; e.g. offset 50 and limit 50 emit records 50 to 99,
                    // and a limit of 0 emits none but still counts.
                    if (count < offset || count >= offset + limit) continue;
                    if (!items.empty()) items += ',';
                    AppendPersonRecord(items, code, index, packages);
                  }
                }
                // Not "application/json": the server library would compress the page for clients
                // that accept it, and at its default level that costs far more than the latency
                // modelled.
                response.status = 200;
                response.set_content(
                    fmt::format(R"({{"error":false,"items":[{}],"meta":{{"count":{},"limit":{},)"
                                R"("offset":{},"ordering":""}}}})",
                                items, count, limit, offset),
                    "application/json; charset=utf-8");
              });
}

}  // namespace kavro::sandbox
