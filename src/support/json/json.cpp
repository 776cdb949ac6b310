/*
 * Reads JSON text in one forward pass, either into nlohmann values or piece by piece for callers
 * that drive `JsonReader` themselves, and words the error messages for both uses. All reading
 * shares one position, `index_`, which helpers peek at and then move past, so an error's line and
 * column follow from where reading stopped. A container is read in a fixed order: `enter`, then
 * `next_element` or `next_key` until it yields false, then `leave`, then `end_seq` or `end_map`,
 * which consumes the closing bracket. The first failure is handed up through every caller as an
 * unexpected result. Nesting depth and an estimate of the memory taken are both bounded while
 * values are built.
 */
#include "support/json/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "support/crypto.hpp"
#include "support/error.hpp"
#include "support/json/json_scan.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace {

// The EOF messages differ by what was open when the text ran out: `[1` reports a list, `{` an
// object, and `[1,` a value, because the comma promised one.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
// Used for a low surrogate that comes first as well as for a high one whose second escape is
// outside DC00 to DFFF.
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_ws(unsigned char c) {
  return is_json_ws(static_cast<char>(c));
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Starts from the shortest digits that read back as the same double and places the decimal point
// by hand. The result shows a point or an exponent for finite values, so 1.0 stays distinct from
// the integer 1. NaN and the infinities get words that are not JSON, so the result is for messages
// and not for writing documents.
std::string format_json_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  // `signbit` also catches negative zero, which `value < 0` would miss; it comes out as `-0.0`.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  // Zero has no leading nonzero digit, so the range that `kk` describes below does not hold for
  // it.
  if (value == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  // Keeps the mantissa's digits without the point: 123.45 arrives as `1.2345e+02` and gives
  // `12345` with exponent 2.
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view ex = sci.substr(e + 1);
  // `std::from_chars` accepts a minus sign but no plus, and the scientific form writes `e+02`;
  // left in place, the plus would leave `exp10` at 0.
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= value < 10^kk
  // `k` is the number of zeros missing between the last digit and the point; below zero, some
  // digits belong after the point. For 1500 the digits are `15` and kk is 4, so k is 2 and the
  // result is `1500.0`.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 123.45 has kk 3, which splits `12345` into `123` and
    // `45`.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values stay in plain notation down to kk = -4: 0.00012 has digits `12` and kk -3, so
    // three zeros follow the point. 0.00001 is still written out, while 0.000001 becomes `1e-6`.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit takes no point: 1e16 has kk 17, past the limit of 16, and prints as `1e16`.
    // With more digits the branch below gives `1.5e-7`.
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

namespace json_found {
// The functions of this namespace word the `found` part of `json_text::invalid_type` and
// `invalid_value`; `integer(5)` there ends up as "invalid type: integer `5`, expected ...".
std::string null_value() {
  return "null";
}
std::string boolean(bool value) {
  return fmt::format("boolean `{}`", value);
}
// The unsigned overload is needed for values above the signed maximum, which a cast to
// `std::int64_t` would print as negative.
std::string integer(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string integer(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string floating(double value) {
  return fmt::format("floating point `{}`", format_json_float(value));
}
std::string string(std::string_view value) {
  return "string " + debug_quote(value);
}
std::string sequence() {
  return "sequence";
}
std::string map() {
  return "map";
}
std::string unit() {
  return "unit value";
}
}  // namespace json_found

namespace json_text {
// Two names are joined by "or", three or more are listed: "one of `a`, `b`, `c`". An empty list
// would leave a bare "one of ", so `unknown_field` and `unknown_variant` deal with that case
// before they call.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}
std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}
std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}
std::string unknown_field(std::string_view field, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, one_of(expected));
}
std::string unknown_variant(std::string_view variant,
                            const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected));
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
}  // namespace json_text

// `kind` decides which member is read, since `read_number` sets just the one that matches. The
// text `-0` is held as a float and is therefore described as floating point `-0.0`.
std::string JsonNumber::found() const {
  switch (kind) {
    case Kind::Unsigned:
      return json_found::integer(u);
    case Kind::Signed:
      return json_found::integer(i);
    case Kind::Float:
      break;
  }
  return json_found::floating(f);
}

namespace {
// The limit grows with the text: 100 bytes with a factor of 8 and a base of 1000 allow 1800. The
// division tests for overflow before the multiplication can wrap, and a limit too large to
// represent becomes the maximum. A factor of 0 leaves just the base and must skip the division.
std::size_t memory_limit(std::size_t text_size, const JsonParseOptions& options) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (options.memory_factor != 0 &&
      text_size > (kMax - options.memory_base) / options.memory_factor)
    return kMax;
  return text_size * options.memory_factor + options.memory_base;
}

// What a string of `size` bytes takes beyond its own slot: nothing within the short-string
// buffer.
std::size_t string_heap(std::size_t size) {
  return size < 16 ? 0 : size + 17;
}
}  // namespace

// The memory limit is fixed here from the length of the whole text, so it does not shrink as
// reading advances.
JsonReader::JsonReader(std::string_view text, JsonParseOptions options)
    : text_(text),
      remaining_depth_(options.max_depth),
      options_(options),
      memory_limit_(memory_limit(text.size(), options)) {}

// Must be called before the memory is taken, so that a hostile size is refused and not merely
// noticed. `memory_used_` never exceeds `memory_limit_`, which keeps the subtraction from
// wrapping; adding first and comparing afterwards could overflow. A refused charge leaves the
// count as it was.
JsonResult<void> JsonReader::charge(std::size_t bytes) {
  if (bytes > memory_limit_ - memory_used_) {
    return std::unexpected(
        error(fmt::format("values would take more than {} bytes of memory", memory_limit_)));
  }
  memory_used_ += bytes;
  return {};
}

// Finds the position by counting newlines from the start, a cost paid only on failure. Lines count
// from 1, and the column is the number of bytes, not characters, between the line's start and
// `index`. A raw newline inside a string is reported after it was consumed, so it shows as the
// next line, column 0.
JsonPathError JsonReader::error_at(std::size_t index, std::string message) const {
  index = std::min(index, text_.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return JsonPathError{path_, JsonError{std::move(message), line, index - start_of_line, nullptr}};
}

// For a byte already consumed: `index_` is then one past it, which is its column counted from 1.
JsonPathError JsonReader::error(std::string message) const {
  return error_at(index_, std::move(message));
}

// For a byte that was only peeked at, hence the extra 1: in `[1 x` the `x` is at index 3 and is
// reported as column 4. At the end of the text `error_at` clamps the index, so the column is that
// of the last byte.
JsonPathError JsonReader::peek_error(std::string message) const {
  return error_at(index_ + 1, std::move(message));
}

JsonPathError JsonReader::eof_value() const {
  return peek_error(std::string(kEofValue));
}

// Empty at the end of the text, and an empty optional equals no character, so tests such as
// `peek() == '-'` need no check for the end. The cast keeps bytes from 0x80 up positive; as a
// signed char they would pass the `< 0x20` test in `read_string`.
std::optional<unsigned char> JsonReader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// The whitespace is consumed even though the byte after it is not, so a following `peek_error`
// points at that byte.
std::optional<unsigned char> JsonReader::peek_ws() {
  while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_]))) ++index_;
  return peek();
}

void JsonReader::push_key(std::string key) {
  path_.push_back(JsonPathSegment{JsonPathSegment::Kind::Key, std::move(key), 0});
}

void JsonReader::push_index(std::size_t index) {
  path_.push_back(JsonPathSegment{JsonPathSegment::Kind::Index, {}, index});
}

// Takes the letters after the first, which the caller has consumed. A wrong letter is consumed
// before the error is made, so the column is that letter's.
JsonResult<void> JsonReader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofValue)));
    eat();
    if (*c != static_cast<unsigned char>(expected))
      return std::unexpected(error(std::string(kExpectedIdent)));
  }
  return {};
}

JsonResult<std::uint16_t> JsonReader::read_hex4() {
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    eat();
    int v = hex_value(*c);
    if (v < 0) return std::unexpected(error(std::string(kInvalidEscape)));
    n = static_cast<std::uint16_t>(n * 16 + v);
  }
  return n;
}

JsonResult<void> JsonReader::read_unicode_escape(std::string& out) {
  auto first = read_hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t n = *first;
  if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    eat();
    if (*c != static_cast<unsigned char>(expected))
      return std::unexpected(error(std::string(kEndOfHexEscape)));
  }
  auto second = read_hex4();
  if (!second) return std::unexpected(second.error());
  std::uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
  // Each half carries ten bits: D83D and DE00 give 3D shifted left by ten, F400, combined with 200
  // to F600, and adding 10000 makes 1F600.
  append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Must be called with `index_` at the opening quote, which is skipped unchecked. Returns the
// decoded text and leaves `index_` after the closing quote.
JsonResult<std::string> JsonReader::read_string() {
  eat();  // opening quote
  std::string out;
  // The bytes up to the next quote, backslash or control character are taken as one run.
  const auto run = [&] {
    const char* const from = text_.data() + index_;
    const char* const to = find_json_special(from, text_.data() + text_.size());
    out.append(from, to);
    index_ = static_cast<std::size_t>(to - text_.data());
  };
  // `run` is also the loop's step, so the `continue` after a simple escape still copies the next
  // plain stretch.
  for (run();; run()) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    eat();
    if (*c == '"') break;
    if (*c < 0x20) return std::unexpected(error(std::string(kControlCharacter)));
    // A backslash: the scan stops only at these three.
    auto e = peek();
    if (!e) return std::unexpected(error(std::string(kEofString)));
    eat();
    if (const char simple = json_simple_escape(static_cast<char>(*e)); simple != 0) {
      out += simple;
      continue;
    }
    if (*e != 'u') return std::unexpected(error(std::string(kInvalidEscape)));
    if (auto r = read_unicode_escape(out); !r) return std::unexpected(r.error());
  }
  // One check of the whole result covers the raw bytes copied by `run`. The error therefore points
  // after the closing quote and not at the bad byte.
  if (!is_valid_utf8(out)) return std::unexpected(error(std::string(kInvalidCodePoint)));
  return out;
}

// Checks the grammar byte by byte first, because `std::from_chars` alone would accept forms that
// JSON forbids, such as `01` or `1.`. The number ends at the first byte that cannot continue it;
// whether that byte may follow is for the caller's next step to judge.
JsonResult<JsonNumber> JsonReader::read_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  auto c = peek();
  if (!c) return std::unexpected(error(std::string(kEofValue)));
  eat();
  if (*c == '0') {
    auto n = peek();
    if (n && is_digit(*n)) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (!is_digit(*c)) {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  while (peek() && is_digit(*peek())) eat();
  const std::size_t int_end = index_;
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!peek() || !is_digit(*peek())) {
      return std::unexpected(peek_error(std::string(peek() ? kInvalidNumber : kEofValue)));
    }
    while (peek() && is_digit(*peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    auto d = peek();
    if (!d) return std::unexpected(error(std::string(kEofValue)));
    eat();
    if (!is_digit(*d)) return std::unexpected(error(std::string(kInvalidNumber)));
    while (peek() && is_digit(*peek())) eat();
  }
  const std::string_view lexeme = text_.substr(start, index_ - start);
  JsonNumber num;
  if (!is_float) {
    const std::string_view digits =
        text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    std::uint64_t magnitude = 0;
    // A magnitude beyond 64 bits fails here and falls through to floating point:
    // 18446744073709551616 is read as about 1.8e19.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        num.kind = JsonNumber::Kind::Unsigned;
        num.u = magnitude;
        return num;
      }
      // -0 and integers below the signed range are read as floating point.
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        num.kind = JsonNumber::Kind::Signed;
        // Negates in unsigned arithmetic, where wrapping is defined: 5 becomes 2^64 - 5, which
        // converts to -5. Negating a signed 2^63 would overflow.
        num.i = static_cast<std::int64_t>(0 - magnitude);
        return num;
      }
    }
  }
  // from_chars does not take a leading '+' and rejects nothing else JSON allows.
  double value = 0;
  auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero.
    bool tiny = false;
    auto epos = lexeme.find_first_of("eE");
    if (epos != std::string_view::npos && epos + 1 < lexeme.size() && lexeme[epos + 1] == '-')
      tiny = true;
    if (!tiny) return std::unexpected(error(std::string(kNumberOutOfRange)));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || std::isinf(value)) {
    return std::unexpected(error(std::string(kNumberOutOfRange)));
  }
  num.kind = JsonNumber::Kind::Float;
  num.f = value;
  return num;
}

// Consumes a scalar but only looks at an opening bracket, so a container is named without being
// read. A malformed scalar gives its own syntax error instead of a description.
JsonResult<std::string> JsonReader::describe_found() {
  auto c = peek_ws();
  if (!c) return std::unexpected(eof_value());
  switch (*c) {
    case 'n': {
      eat();
      if (auto r = read_ident("ull"); !r) return std::unexpected(r.error());
      return json_found::null_value();
    }
    case 't': {
      eat();
      if (auto r = read_ident("rue"); !r) return std::unexpected(r.error());
      return json_found::boolean(true);
    }
    case 'f': {
      eat();
      if (auto r = read_ident("alse"); !r) return std::unexpected(r.error());
      return json_found::boolean(false);
    }
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return json_found::string(*s);
    }
    case '[':
      return json_found::sequence();
    case '{':
      return json_found::map();
    default:
      break;
  }
  if (*c == '-' || is_digit(*c)) {
    auto n = read_number();
    if (!n) return std::unexpected(n.error());
    return n->found();
  }
  return std::unexpected(peek_error(std::string(kExpectedValue)));
}

// A syntax error in the value takes precedence over the type mismatch. For a scalar the reported
// position is its end, for a container the place just before its bracket.
JsonPathError JsonReader::invalid_type_here(std::string_view expected) {
  auto found = describe_found();
  if (!found) return found.error();
  return error(json_text::invalid_type(*found, expected));
}

JsonResult<void> JsonReader::enter() {
  // The count is lowered before the test, so a `max_depth` of 3 admits two nested containers and
  // refuses the third. This also bounds the recursion of `skip_value` and `read_value`, and with
  // it the stack.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(std::string(kRecursionLimit)));
  eat();
  return {};
}

namespace {

// Where a list or an object stands before its next item: the byte that starts it, or
// nothing at the closing bracket `close` (left unconsumed). A separating comma is consumed.
JsonResult<std::optional<unsigned char>> next_item(JsonReader& r, bool& first, unsigned char close,
                                                   std::string_view eof_text,
                                                   std::string_view comma_text) {
  auto c = r.peek_ws();
  if (!c) return std::unexpected(r.peek_error(std::string(eof_text)));
  if (*c == close) return std::nullopt;
  // A comma counts as a separator only after an item. In `[,1]` it is returned as the next item's
  // first byte, and the value reader rejects it as "expected value".
  if (*c == ',' && !first) {
    r.eat();
    c = r.peek_ws();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(r.peek_error(std::string(comma_text)));
  }
  if (!c) return std::unexpected(r.peek_error(std::string(kEofValue)));
  if (*c == close) return std::unexpected(r.peek_error(std::string(kTrailingComma)));
  return c;
}

}  // namespace

// The caller starts each container with its own `first` set to true, and the first item clears it.
// After true the caller must consume a whole element before calling again; after false the bracket
// is still there for `end_seq`.
JsonResult<bool> JsonReader::next_element(bool& first) {
  auto c = next_item(*this, first, ']', kEofList, kExpectedListCommaOrEnd);
  if (!c) return std::unexpected(std::move(c.error()));
  return c->has_value();
}

// On true, `index_` is at the key's opening quote, as `read_string` requires.
JsonResult<bool> JsonReader::next_key(bool& first) {
  auto c = next_item(*this, first, '}', kEofObject, kExpectedObjectCommaOrEnd);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!*c) return false;
  if (**c == '"') return true;
  return std::unexpected(peek_error(std::string(kKeyMustBeString)));
}

JsonResult<void> JsonReader::colon() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c != ':') return std::unexpected(peek_error(std::string(kExpectedColon)));
  eat();
  return {};
}

// After `next_element` gave false this finds the bracket at once. The other branches serve a
// caller that stops before the list does: `,]` is a trailing comma, and a further element counts
// as trailing characters.
JsonResult<void> JsonReader::end_seq() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(std::string(kEofList)));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    auto n = peek_ws();
    if (n == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
  }
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

JsonResult<void> JsonReader::end_map() {
  auto c = peek_ws();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c == '}') {
    eat();
    return {};
  }
  // Unlike `end_seq`, this does not look past the comma, so a further member is reported as a
  // trailing comma too.
  if (*c == ',') return std::unexpected(peek_error(std::string(kTrailingComma)));
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

// Checks the skipped value's syntax as fully as `read_value` does, escapes and number ranges
// included, but charges no memory for it and does not look for duplicate keys.
JsonResult<void> JsonReader::skip_value() {
  auto c = peek_ws();
  if (!c) return std::unexpected(eof_value());
  if (*c == '[') {
    if (auto r = enter(); !r) return r;
    bool first = true;
    for (;;) {
      auto more = next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto r = skip_value(); !r) return r;
    }
    leave();
    return end_seq();
  }
  if (*c == '{') {
    if (auto r = enter(); !r) return r;
    bool first = true;
    for (;;) {
      auto more = next_key(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto k = read_string(); !k) return std::unexpected(k.error());
      if (auto r = colon(); !r) return r;
      if (auto r = skip_value(); !r) return r;
    }
    leave();
    return end_map();
  }
  // A scalar, read as `describe_found` reads it but not described.
  switch (*c) {
    case 'n':
      eat();
      return read_ident("ull");
    case 't':
      eat();
      return read_ident("rue");
    case 'f':
      eat();
      return read_ident("alse");
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    default:
      break;
  }
  if (*c == '-' || is_digit(*c)) {
    auto n = read_number();
    if (!n) return std::unexpected(n.error());
    return {};
  }
  return std::unexpected(peek_error(std::string(kExpectedValue)));
}

// Charges come before the matching allocation, and what a container costs adds up: with S as the
// slot size, `[1,2]` takes S + 48 for the list and 2S for each element, 5S + 48 in all.
template <typename BasicJson>
JsonResult<BasicJson> JsonReader::read_value() {
  // Each value's slot, and below what its own heap blocks take (with their allocator's
  // header): these bound a document of tiny containers.
  if (auto k = charge(sizeof(BasicJson)); !k) return std::unexpected(std::move(k.error()));
  auto c = peek_ws();
  if (!c) return std::unexpected(eof_value());
  switch (*c) {
    case 'n':
      eat();
      if (auto r = read_ident("ull"); !r) return std::unexpected(r.error());
      return BasicJson(nullptr);
    case 't':
      eat();
      if (auto r = read_ident("rue"); !r) return std::unexpected(r.error());
      return BasicJson(true);
    case 'f':
      eat();
      if (auto r = read_ident("alse"); !r) return std::unexpected(r.error());
      return BasicJson(false);
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      if (auto k = charge(string_heap(s->size()) + 48); !k)
        return std::unexpected(std::move(k.error()));
      return BasicJson(std::move(*s));
    }
    case '[': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      if (auto k = charge(48); !k) return std::unexpected(std::move(k.error()));
      BasicJson out = BasicJson::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // A growing array's spare room.
        if (auto k = charge(sizeof(BasicJson)); !k) return std::unexpected(std::move(k.error()));
        auto v = read_value<BasicJson>();
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      leave();
      if (auto r = end_seq(); !r) return std::unexpected(r.error());
      return out;
    }
    case '{': {
      if (auto r = enter(); !r) return std::unexpected(r.error());
      if (auto k = charge(64); !k) return std::unexpected(std::move(k.error()));
      BasicJson out = BasicJson::object();
      bool first = true;
      for (;;) {
        auto more = next_key(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto key = read_string();
        if (!key) return std::unexpected(key.error());
        // Checked before the colon is read, so the error's position is right after the repeated
        // key.
        if (!options_.allow_duplicate_keys && out.contains(*key))
          return std::unexpected(error(json_text::duplicate_field(*key)));
        if (auto r = colon(); !r) return std::unexpected(r.error());
        // A member's node: its links, its key and the allocator's header.
        if (auto k = charge(80 + string_heap(key->size())); !k)
          return std::unexpected(std::move(k.error()));
        auto v = read_value<BasicJson>();
        if (!v) return v;
        // With duplicates allowed the last value wins: `{"a":1,"a":2}` gives 2. An ordered object
        // keeps the key at its first place.
        out[*key] = std::move(*v);
      }
      leave();
      if (auto r = end_map(); !r) return std::unexpected(r.error());
      return out;
    }
    default:
      break;
  }
  if (*c == '-' || is_digit(*c)) {
    auto n = read_number();
    if (!n) return std::unexpected(n.error());
    // Keeping the three kinds apart preserves integers above 2^53, which a double could not hold
    // exactly.
    switch (n->kind) {
      case JsonNumber::Kind::Unsigned:
        return BasicJson(n->u);
      case JsonNumber::Kind::Signed:
        return BasicJson(n->i);
      case JsonNumber::Kind::Float:
        return BasicJson(n->f);
    }
  }
  return std::unexpected(peek_error(std::string(kExpectedValue)));
}

// The template's body is in this source file, so another value type needs its own line here, or
// code that uses it will not link.
template JsonResult<nlohmann::json> JsonReader::read_value<nlohmann::json>();
template JsonResult<nlohmann::ordered_json> JsonReader::read_value<nlohmann::ordered_json>();

// Whitespace may follow the document's value; without this check `1 2` would be read as 1.
JsonResult<void> JsonReader::end() {
  if (peek_ws()) return std::unexpected(peek_error(std::string(kTrailingCharacters)));
  return {};
}

namespace {
template <typename BasicJson>
std::expected<BasicJson, JsonError> parse_document(std::string_view text,
                                                   JsonParseOptions options) {
  // The reader and its view of `text` live only for this call, while the returned value owns its
  // strings. The path part of an error is dropped and just the message with its position is
  // returned.
  JsonReader reader(text, options);
  auto v = reader.read_value<BasicJson>();
  if (!v) return std::unexpected(std::move(v.error().error));
  if (auto r = reader.end(); !r) return std::unexpected(std::move(r.error().error));
  return std::move(*v);
}
}  // namespace

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text,
                                                    JsonParseOptions options) {
  return parse_document<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text,
                                                                    JsonParseOptions options) {
  return parse_document<nlohmann::ordered_json>(text, options);
}

}  // namespace qm::support
