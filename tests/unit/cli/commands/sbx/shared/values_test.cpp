/*
 * Checks the small conversions between command-line text, JSON values and what is shown or sent:
 * timestamps and their ages, KEY=VALUE pairs, sandbox paths, port fields and trimming. Time values
 * that cannot be read give an empty optional, which the formatter shows as `-`, whereas a
 * malformed environment pair is a usage error. Ages are computed against a `now` that is passed
 * in, and cases that print a local date pin the zone with ScopedTz, so results depend on neither
 * the clock nor the machine's zone.
 */
#include "cli/commands/sbx/shared/values.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/commands/sbx/shared/common.hpp"

using nlohmann::json;
using qm::cli::Timestamp;

namespace {

// Taking JSON lets the cases pass numbers, strings and arrays directly, each arriving as the kind
// a reply would have.
std::optional<Timestamp> ts(const json& v) {
  return qm::cli::parse_timestamp(v);
}

// Sets TZ for the life of one test and restores it after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again, so that later local-time conversions use the new zone.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // An unset TZ is put back as unset, not as an empty string, which the C library treats
      // differently.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set before.
  std::optional<std::string> old_;
};

}  // namespace

TEST(SbxParseTimestamp, NumbersInSecondsMillisAndMicrosAgree) {
  // The size of the number picks the unit: 1.7e9 is read as seconds, 1.7e12 as milliseconds and
  // 1.7e15 as microseconds.
  const Timestamp expected{1'700'000'000, 0};
  EXPECT_EQ(ts(1'700'000'000), expected);
  EXPECT_EQ(ts(1'700'000'000'000), expected);
  EXPECT_EQ(ts(1'700'000'000'000'000), expected);
  // The JSON library keeps unsigned integers as a kind of their own, so they need a case beside
  // the signed ones.
  EXPECT_EQ(ts(json(1'700'000'000'000'000u)), expected);
  EXPECT_EQ(ts(1'700'000'000.0), expected);
}

TEST(SbxParseTimestamp, FractionsAndBoundaries) {
  EXPECT_EQ(ts(1'700'000'000.25), (Timestamp{1'700'000'000, 250'000'000}));
  // Exactly 1e12 is still seconds, exactly 1e15 still milliseconds; both lie far in the
  // future but inside the date range.
  EXPECT_EQ(ts(1e12), (Timestamp{1'000'000'000'000, 0}));
  EXPECT_EQ(ts(1e15), (Timestamp{1'000'000'000'000, 0}));
  // Just above 1e15 the unit is microseconds: 1,000,000,000,250,000 of them make 1,000,000,000
  // seconds and 250,000,000 nanoseconds.
  EXPECT_EQ(ts(1e15 + 250'000), (Timestamp{1'000'000'000, 250'000'000}));
  // A negative fraction is dropped rather than borrowed from the seconds.
  EXPECT_EQ(ts(-1.5), (Timestamp{-1, 0}));
  EXPECT_EQ(ts(0), (Timestamp{0, 0}));
}

TEST(SbxParseTimestamp, OutOfRangeAndOtherKindsGiveNothing) {
  // The range has to be tested while the value is still a double, since converting one that does
  // not fit to an integer is undefined.
  EXPECT_FALSE(ts(1e300));
  EXPECT_FALSE(ts(-1e300));
  EXPECT_FALSE(ts(json(nullptr)));
  EXPECT_FALSE(ts(true));
  EXPECT_FALSE(ts(json::array({1})));
  EXPECT_FALSE(ts(json::object()));
  EXPECT_FALSE(ts("1700000000"));  // digits inside a string are no timestamp
  EXPECT_FALSE(qm::cli::parse_timestamp(nullptr));
}

TEST(SbxParseTimestamp, Rfc3339Strings) {
  struct Case {
    const char* text;
    std::optional<Timestamp> want;
  };
  // The offset is subtracted to reach UTC: 00:13:20+02:00 on the 15th is 22:13:20 on the 14th. A
  // zone is required, a decimal point needs digits after it, and nothing may follow the zone. 29
  // February is accepted for 2024 and refused for 2023.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", Timestamp{1'700'000'000, 0}},
      {"2023-11-14t22:13:20z", Timestamp{1'700'000'000, 0}},
      {"2023-11-15T00:13:20+02:00", Timestamp{1'700'000'000, 0}},
      {"2023-11-14T20:13:20-02:00", Timestamp{1'700'000'000, 0}},
      {"2023-11-14T22:13:20.5Z", Timestamp{1'700'000'000, 500'000'000}},
      {"2023-11-14T22:13:20.123456789Z", Timestamp{1'700'000'000, 123'456'789}},
      {"1970-01-01T00:00:00Z", Timestamp{0, 0}},
      {"2024-02-29T00:00:00Z", Timestamp{1'709'164'800, 0}},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-13-01T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ts(c.text), c.want) << c.text;
}

TEST(SbxFormatRelativeTime, AgesUpToFiveDays) {
  const Timestamp now{1'700'000'000, 0};
  struct Case {
    json value;
    const char* want;
  };
  // Ages are rounded down: 59.9 s shows as 59 sec, and 172,799 s, one second short of two days, as
  // 1 day. Exactly 432,000 s, five days, is still shown as an age.
  const Case cases[] = {
      {1'700'000'000, "0 sec ago"},
      {1'699'999'940.1, "59 sec ago"},  // 59.9 s ago
      {1'700'000'000 - 60, "1 min ago"},
      {1'700'000'000 - 3599, "59 min ago"},
      {1'700'000'000 - 7200, "2 hr ago"},
      {1'700'000'000 - 86400, "1 day ago"},
      {1'700'000'000 - 172'799, "1 day ago"},
      {1'700'000'000 - 172'800, "2 days ago"},
      {1'700'000'000 - 432'000, "5 days ago"},
      {json(nullptr), "-"},
      {json::object(), "-"},
      {"not a time", "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::cli::format_relative_time_at(&c.value, now), c.want) << c.value.dump();
  }
  // A null pointer gives the same dash as a value that cannot be read.
  EXPECT_EQ(qm::cli::format_relative_time_at(nullptr, now), "-");
}

TEST(SbxFormatRelativeTime, FutureAndOldTimesShowTheLocalDate) {
  // The expected dates are local times, so the zone must be fixed before anything is formatted.
  ScopedTz tz("UTC");
  const Timestamp now{1'700'000'000, 0};
  const json older = 1'700'000'000 - 432'001;  // five days and one second
  EXPECT_EQ(qm::cli::format_relative_time_at(&older, now), "2023-11-09 22:13");
  // Half a second past five days is enough for the date, so the fraction counts in the comparison.
  const json just_over = json(1'700'000'000 - 432'000 - 0.5);
  EXPECT_EQ(qm::cli::format_relative_time_at(&just_over, now), "2023-11-09 22:13");
  // One second ahead of `now` already shows a date; there is no wording for future ages.
  const json future = 1'700'000'001;
  EXPECT_EQ(qm::cli::format_relative_time_at(&future, now), "2023-11-14 22:13");
  // Years of other widths keep a four-wide, sign-aware zero padding.
  const std::pair<std::int64_t, const char*> years[] = {
      {253'402'300'800, "10000-01-01 00:00"},
      {-62'167'219'200, "0000-01-01 00:00"},
      {-62'198'755'200 + 3'600 * 13 + 60 * 5, "-001-01-01 13:05"},
  };
  // The last entry is 1 January of the year -1 plus 13 hours and 5 minutes. Its sign takes one of
  // the four places, giving `-001`.
  for (const auto& [seconds, want] : years) {
    EXPECT_EQ(qm::cli::format_relative_instant(qm::cli::Timestamp{seconds, 0}, now), want);
    // Starting from a non-empty string shows that the text is added after what is there, not
    // written over it.
    std::string appended = "x";
    qm::cli::append_relative_instant(appended, qm::cli::Timestamp{seconds, 0}, now);
    EXPECT_EQ(appended, std::string("x") + want);
  }
  // Tokyo is nine hours ahead of UTC, so 22:13 becomes 07:13 on the next day. The two guards are
  // destroyed in reverse order, which puts back UTC first and then the original zone.
  ScopedTz tokyo("Asia/Tokyo");
  EXPECT_EQ(qm::cli::format_relative_time_at(&future, now), "2023-11-15 07:13");
}

TEST(SbxParseEnvPairs, SplitsAtTheFirstEqualsSign) {
  // The result is an optional inside an expected, so it is dereferenced twice below. Empty keys
  // and empty values are kept, and the later of two equal keys wins.
  auto r = qm::cli::parse_env_pairs({"FOO=bar=baz", "=x", "EMPTY=", "DUP=1", "DUP=2"});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (json{{"FOO", "bar=baz"}, {"", "x"}, {"EMPTY", ""}, {"DUP", "2"}}));

  auto none = qm::cli::parse_env_pairs({});
  ASSERT_TRUE(none.has_value());
  // No arguments give an empty optional, not an empty object, so the two can be told apart.
  EXPECT_FALSE(none->has_value());
}

TEST(SbxParseEnvPairs, ArgumentWithoutEqualsIsAUsageError) {
  auto r = qm::cli::parse_env_pairs({"A=1", "FOO", "ALSO BAD"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<qm::cli::CliError::Usage>());
  // The message names the first bad argument only; `ALSO BAD` is not mentioned.
  EXPECT_EQ(r.error().text(), "Invalid env format: FOO. Use KEY=VALUE.");
}

TEST(SbxParseSandboxPath, SplitsIdentifierAndPath) {
  struct Case {
    const char* arg;
    std::optional<std::string_view> id;
    std::string_view path;
  };
  // The first colon splits, so `box:/a:b` gives the path `/a:b`. A single letter before it is not
  // taken as an identifier, which keeps `C:/x` whole, and neither is an empty one. `ab:` has an
  // identifier and an empty path.
  const Case cases[] = {
      {"box-1:/tmp/a", "box-1", "/tmp/a"}, {"C:/x", std::nullopt, "C:/x"},
      {":x", std::nullopt, ":x"},          {"ab:", "ab", ""},
      {"./file", std::nullopt, "./file"},  {"box:/a:b", "box", "/a:b"},
  };
  for (const auto& c : cases) {
    const auto p = qm::cli::parse_sandbox_path(c.arg);
    EXPECT_EQ(p.identifier, c.id) << c.arg;
    EXPECT_EQ(p.path, c.path) << c.arg;
  }
}

TEST(SbxPortsBodyFields, PortsAlwaysOpenUnauthenticatedAccess) {
  json body = {{"name", "x"}};
  // Fields are added to the body already there, and repeated ports are passed on as given. The
  // ports turn access on although the flag is false.
  qm::cli::ports_body_fields(body, {8080, 8080}, false);
  EXPECT_EQ(body, (json{{"name", "x"},
                        {"exposed_ports", {8080, 8080}},
                        {"allow_unauthenticated_access", true}}));

  json flag_only = json::object();
  qm::cli::ports_body_fields(flag_only, {}, true);
  EXPECT_EQ(flag_only, (json{{"allow_unauthenticated_access", true}}));

  json nothing = json::object();
  qm::cli::ports_body_fields(nothing, {}, false);
  EXPECT_EQ(nothing, json::object());
}

TEST(SbxTrimUnicodeSpace, TrimsAsciiAndUnicodeBlanks) {
  EXPECT_EQ(qm::cli::trim_unicode_space("  a b \t\n"), "a b");
  EXPECT_EQ(qm::cli::trim_unicode_space("\u00a0\u3000x\u2003"), "x");
  // `é` takes two bytes in UTF-8, so trimming has to go by whole characters to leave it intact.
  EXPECT_EQ(qm::cli::trim_unicode_space(" \u00e9 "), "\u00e9");
  EXPECT_EQ(qm::cli::trim_unicode_space("   "), "");
  EXPECT_EQ(qm::cli::trim_unicode_space(""), "");
}
