#include "base/duration.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/text.hpp"

namespace kavro::base {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000ULL},
    {"m", 60'000'000'000ULL},
    {"h", 3'600'000'000'000ULL},
};

Error invalid(std::string_view text) { return Error::Msg("invalid duration " + Quote(text)); }

}  // namespace

Error ParseDuration(std::string_view text, Duration& out) {
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") {
    out = Duration::zero();
    return {};
  }
  if (text.empty()) return invalid(original);

  // The sum is kept in unsigned nanoseconds; the limit allows exactly the magnitude of the
  // smallest negative value.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(Duration::max().count()) + (negative ? 1 : 0);
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid(original);

    // Integer part.
    std::uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    const bool hadWhole = i > 0;
    // Fraction: kept as a numerator over a power of ten, digits past 19 are dropped.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool hadFrac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
      hadFrac = i > start;
    }
    if (!hadWhole && !hadFrac) return invalid(original);
    if (overflow) return invalid(original);
    text.remove_prefix(i);

    size_t unitEnd = 0;
    while (unitEnd < text.size() && text[unitEnd] != '.' &&
           !(text[unitEnd] >= '0' && text[unitEnd] <= '9')) {
      ++unitEnd;
    }
    if (unitEnd == 0) {
      return Error::Msg("missing unit in duration " + Quote(original));
    }
    std::string_view unitName = text.substr(0, unitEnd);
    text.remove_prefix(unitEnd);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return Error::Msg("unknown unit " + Quote(unitName) + " in duration " + Quote(original));
    }
    if (whole > limit / unit->nanos) return invalid(original);
    std::uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // frac/scale < 1, so frac * (nanos/scale) stays below nanos; long double keeps the
      // rounding of the nanoseconds exact for every unit up to hours.
      value += static_cast<std::uint64_t>(static_cast<long double>(frac) *
                                          (static_cast<long double>(unit->nanos) / scale));
    }
    if (value > limit || total > limit - value) return invalid(original);
    total += value;
  }
  out = Duration(static_cast<Duration::rep>(negative ? 0 - total : total));
  return {};
}

namespace {

// Writes v / 10^prec with its trailing fractional zeros (and a bare dot) removed.
std::string fixed(std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  if (static_cast<int>(digits.size()) <= prec) {
    digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  }
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  if (d == Duration::zero()) return "0s";
  const bool negative = d < Duration::zero();
  // In unsigned nanoseconds, where the magnitude of the smallest negative value fits.
  const auto count = static_cast<std::uint64_t>(d.count());
  std::uint64_t u = negative ? 0 - count : count;
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = fixed(u, 3) + "\xC2\xB5s";
    } else {
      out = fixed(u, 6) + "ms";
    }
  } else {
    std::uint64_t hours = u / 3'600'000'000'000ULL;
    u %= 3'600'000'000'000ULL;
    std::uint64_t minutes = u / 60'000'000'000ULL;
    u %= 60'000'000'000ULL;
    out = fixed(u, 9) + "s";
    if (hours > 0 || minutes > 0) out = std::to_string(minutes) + "m" + out;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return negative ? "-" + out : out;
}

Duration Backoff(Duration interval, std::int64_t attempt) {
  if (interval <= Duration::zero()) return Duration::zero();
  if (attempt <= 0) return interval;
  // 2^63 does not fit the count; any positive interval doubled that often is past the largest.
  if (attempt >= 63) return Duration::max();
  const Duration::rep factor = Duration::rep{1} << attempt;
  if (interval > Duration::max() / factor) return Duration::max();
  return interval * factor;
}

}  // namespace kavro::base
