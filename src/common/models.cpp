#include "common/models.hpp"

#include <algorithm>

namespace kavro::common {

KAConf DefaultConfig(const GlobalArgs& global) {
  KAConf conf;
  conf.BaseUrl = global.BaseUrl.empty() ? kDefaultBaseUrl : global.BaseUrl;
  conf.HttpDefaultTimeout = 60 * base::kSecond;
  conf.MaxRetries = 3;
  conf.WaitBeforeRetry = global.RequestRetryInterval;
  conf.NumWorkers = 4;
  conf.MaxLimit = 50;
  return conf;
}

void ItemData::Set(std::string name, std::string value) {
  auto at = std::lower_bound(fields_.begin(), fields_.end(), name,
                             [](const Field& f, const std::string& n) { return f.first < n; });
  if (at != fields_.end() && at->first == name) {
    at->second = std::move(value);
    return;
  }
  fields_.emplace(at, std::move(name), std::move(value));
}

const std::string* ItemData::Find(std::string_view name) const {
  auto at = std::lower_bound(fields_.begin(), fields_.end(), name,
                             [](const Field& f, std::string_view n) { return f.first < n; });
  if (at == fields_.end() || at->first != name) return nullptr;
  return &at->second;
}

std::int64_t sizeOfAField(std::string_view field) {
  const auto quotes = static_cast<std::int64_t>(std::count(field.begin(), field.end(), '"'));
  const auto length = static_cast<std::int64_t>(field.size());
  return length + (quotes > 0 ? quotes + 2 : 0) + 1;
}

std::int64_t CustomDataInputItem::sizeInBytes() const {
  std::int64_t size = sizeOfAField(Key);
  for (const auto& [name, value] : Data) size += sizeOfAField(value);
  return size;
}

std::int64_t CustomDataInputItem::headerSize() const {
  std::int64_t size = sizeOfAField("key");
  for (const auto& [name, value] : Data) size += sizeOfAField(name);
  return size;
}

}  // namespace kavro::common
