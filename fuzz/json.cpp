// libFuzzer target for the readers that turn a lookup answer into its items' final texts: the
// one-pass scanner (base/json/scan with the text and number forms of base/json/forms), the
// tree reading and the token-by-token reading of base/json/read. Whatever the input, they must
// agree: a document the scanner takes gives the scanner's records from the full reader, and the
// tree and token readings accept the same documents and give the same records and other
// members. The first byte picks the key path, so both the people and the company paths are
// exercised:
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DKAVRO_FUZZ=ON -DKAVRO_TESTS=OFF
//   cmake --build build-fuzz --target fuzz_json
//   build-fuzz/fuzz_json -dict=fuzz/json.dict fuzz/corpus/json
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json/read.hpp"
#include "base/json/scan.hpp"

namespace {

namespace json = kavro::base::json;

bool sameValue(const json::Value& a, const json::Value& b);

bool sameObject(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !sameValue(i->second, j->second)) return false;
  }
  return true;
}

bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Value::Kind::Null: return true;
    case json::Value::Kind::Bool: return a.asBool() == b.asBool();
    case json::Value::Kind::Number:
      return a.asNumber().value == b.asNumber().value &&
             a.asNumber().integer == b.asNumber().integer;
    case json::Value::Kind::String: return a.asString() == b.asString();
    case json::Value::Kind::Array: {
      const json::Array& x = a.asArray();
      const json::Array& y = b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!sameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Value::Kind::Object: return sameObject(a.asObject(), b.asObject());
  }
  return false;
}

bool sameRecords(const json::RecordList& a, const json::RecordList& b) {
  return a.texts == b.texts && a.keys == b.keys && a.kinds == b.kinds &&
         sameObject(a.others, b.others);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::string_view kPeople[] = {"base", "taxId"};
  static const std::string_view kCompany[] = {"id"};
  const std::span<const std::string_view> keyPath =
      size > 0 && (data[0] & 1) != 0 ? std::span<const std::string_view>(kCompany)
                                     : std::span<const std::string_view>(kPeople);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::RecordScanner scanner;
  json::RecordList scanned;
  const bool scannerTook = scanner.Read(text, "items", keyPath, scanned);

  json::RecordListReader reader;
  json::RecordList full;
  const kavro::base::Error fullError = reader.Read(text, "items", keyPath, full);
  if (scannerTook && (fullError || !sameRecords(scanned, full))) std::abort();

  json::RecordList tokens;
  const kavro::base::Error tokenError = json::ReadRecordsByTokens(text, "items", keyPath, tokens);
  if (static_cast<bool>(fullError) != static_cast<bool>(tokenError)) std::abort();
  if (!fullError && !sameRecords(full, tokens)) std::abort();
  return 0;
}
