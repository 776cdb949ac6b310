/*
 * Converts loosely typed values: JSON times into instants, instants into text such as "5 min ago",
 * and command-line texts into request fields. parse_timestamp chooses by JSON type between
 * timestamp_from_number and parse_rfc3339, which both yield seconds since the epoch with
 * non-negative nanoseconds, or nothing. The relative-time formatters all end in
 * append_relative_instant, where nothing becomes "-", so an unreadable time shows as a dash and
 * not as an error.
 */
#include "cli/commands/sbx/shared/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>

#include "support/json/json.hpp"
#include "support/time.hpp"

namespace qm::cli {

namespace {

using support::days_from_civil;
using support::days_in_month;

// The range of instants that the program's date-time values can hold.
constexpr std::int64_t kMinSeconds = days_from_civil(-262143, 1, 1) * 86400;
// The added 86399 reaches the last second of that day.
constexpr std::int64_t kMaxSeconds = days_from_civil(262142, 12, 31) * 86400 + 86399;

// Reads exactly n ASCII digits. The bounds check comes first, so a caller may pass a position near
// or past the end; out is meaningful only when the result is true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

// The unit is told by size: above 1e15 the number is taken as microseconds, above 1e12 as
// milliseconds, else as seconds. So 1700000000500 becomes 1700000000.5, that is 1700000000 seconds
// and 500000000 nanoseconds.
std::optional<Timestamp> timestamp_from_number(double v) {
  if (v > 1e15) {
    v /= 1'000'000.0;
  } else if (v > 1e12) {
    v /= 1'000.0;
  }
  std::int64_t secs = 0;
  double frac = 0;
  if (!std::isnan(v)) {
    const double whole = std::trunc(v);
    // Casting a double outside the 64-bit range is undefined, so such values, infinities included,
    // are clamped first; the range check below then refuses them.
    if (whole >= 9223372036854775807.0) {
      secs = std::numeric_limits<std::int64_t>::max();
    } else if (whole <= -9223372036854775808.0) {
      secs = std::numeric_limits<std::int64_t>::min();
    } else {
      secs = static_cast<std::int64_t>(whole);
    }
    if (std::isfinite(v)) frac = v - whole;
  }
  double ns = std::round(frac * 1e9);
  // The nanoseconds are unsigned, so a negative fraction is dropped: -1.5 gives -1 seconds and 0
  // nanoseconds. The cap on the next line keeps rounding from reaching a full second.
  if (!(ns > 0)) ns = 0;
  if (ns > 999'999'999.0) ns = 999'999'999.0;
  if (secs < kMinSeconds || secs > kMaxSeconds) return std::nullopt;
  return Timestamp{secs, static_cast<std::uint32_t>(ns)};
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must stay ahead of the direct s[...] reads; only digits checks its own bounds.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before days_in_month is asked about it. Second 60 is let through for leap
  // seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::uint64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The scale is the worth of the next digit in nanoseconds: ".25" adds 200000000 and 50000000.
    // After the ninth digit it is 0, so further digits are read but add nothing.
    std::uint64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint64_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh = 0, om = 0;
    // The first digits call proves only that two characters follow the sign, so the colon's
    // position needs its own bounds check.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is signed and later subtracted to reach UTC: "-05:30" is -19800, which moves the
    // instant 19800 seconds later.
    offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    // A time without "Z" or an offset is refused, as its instant would be unknown.
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second is folded into the second that follows it.
  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, static_cast<std::uint32_t>(nanos)};
}

// Strings are read only as RFC 3339, so the string "1700000000" gives nothing while the number
// 1700000000 is a time. Null, booleans, arrays and objects give nothing too.
std::optional<Timestamp> parse_timestamp(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case nlohmann::json::value_t::number_integer:
      return timestamp_from_number(static_cast<double>(value->get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return timestamp_from_number(static_cast<double>(value->get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return timestamp_from_number(value->get<double>());
    case nlohmann::json::value_t::string:
      return parse_rfc3339(value->get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

Timestamp timestamp_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Passing the same now for a whole list measures its rows from one instant.
std::string format_relative_time_at(const nlohmann::json* value, Timestamp now) {
  return format_relative_instant(parse_timestamp(value), now);
}

std::string format_relative_instant(std::optional<Timestamp> t, Timestamp now) {
  std::string out;
  append_relative_instant(out, t, now);
  return out;
}

// Written without a format string: a list prints one per row.
void append_relative_instant(std::string& out, std::optional<Timestamp> t, Timestamp now) {
  if (!t) {
    out += '-';
    return;
  }
  const auto number = [&](std::int64_t n) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  };
  const auto two_digits = [&](int n) {
    out += static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
  };
  // 128 bits are needed: 64-bit nanoseconds span only about 292 years either way, far less than
  // the range of Timestamp.
  const __int128 d = (static_cast<__int128>(now.seconds) - t->seconds) * 1'000'000'000 +
                     (static_cast<__int128>(now.nanos) - t->nanos);
  constexpr __int128 kFiveDays = static_cast<__int128>(432'000) * 1'000'000'000;
  // Instants in the future, or more than five days back, skip this branch and are shown as a date.
  if (d >= 0 && d <= kFiveDays) {
    const auto n = static_cast<std::int64_t>(d / 1'000'000'000);
    const auto ago = [&](std::int64_t count, std::string_view unit) {
      number(count);
      out += ' ';
      out += unit;
      out += " ago";
    };
    // Units are cut, not rounded: 119 seconds is "1 min ago", and 172799 seconds is still "1 day
    // ago".
    if (n < 60) {
      ago(n, "sec");
    } else if (n < 3600) {
      ago(n / 60, "min");
    } else if (n < 86400) {
      ago(n / 3600, "hr");
    } else if (n < 172800) {
      ago(1, "day");
    } else {
      ago(n / 86400, "days");
    }
    return;
  }
  // The date is given in the machine's local time zone, in the form "2024-03-05 07:09".
  const auto secs = static_cast<std::time_t>(t->seconds);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    out += '-';
    return;
  }
  const long year = static_cast<long>(tm.tm_year) + 1900;
  // two_digits works only for 0 to 99, so years outside four digits go through fmt, which pads to
  // a width of at least four.
  if (year >= 0 && year <= 9999) {
    two_digits(static_cast<int>(year / 100));
    two_digits(static_cast<int>(year % 100));
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  out += '-';
  two_digits(tm.tm_mon + 1);
  out += '-';
  two_digits(tm.tm_mday);
  out += ' ';
  two_digits(tm.tm_hour);
  out += ':';
  two_digits(tm.tm_min);
}

std::string format_relative_time(const nlohmann::json* value) {
  return format_relative_time_at(value, timestamp_now());
}

// No pairs gives an empty optional, not an empty object, so a caller can tell that nothing was
// asked for.
std::expected<std::optional<nlohmann::json>, CliError> parse_env_pairs(
    const std::vector<std::string>& pairs) {
  if (pairs.empty()) return std::optional<nlohmann::json>{};
  nlohmann::json env = nlohmann::json::object();
  for (const auto& pair : pairs) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) {
      return std::unexpected(
          CliError::usage(fmt::format("Invalid env format: {}. Use KEY=VALUE.", pair)));
    }
    // Only the first '=' splits, so "A=b=c" sets A to "b=c". When a key is repeated, the last pair
    // wins.
    env[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return std::optional<nlohmann::json>{std::move(env)};
}

// "web:/tmp/a" splits into "web" and "/tmp/a". A colon at index 0 or 1 doesn't split, so a drive
// path such as "C:/data" stays whole, with no sandbox part.
SandboxPath parse_sandbox_path(std::string_view arg) {
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos || colon < 2) return SandboxPath{std::nullopt, arg};
  return SandboxPath{arg.substr(0, colon), arg.substr(colon + 1)};
}

// With no ports and the flag off, body is left untouched: no false value is written.
void ports_body_fields(nlohmann::json& body, const std::vector<std::uint16_t>& ports,
                       bool allow_unauthenticated_access) {
  if (!ports.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (auto p : ports) list.push_back(p);
    body["exposed_ports"] = std::move(list);
    // Exposing a port always opens it to unauthenticated access through the proxy.
    body["allow_unauthenticated_access"] = true;
  } else if (allow_unauthenticated_access) {
    body["allow_unauthenticated_access"] = true;
  }
}

}  // namespace qm::cli
