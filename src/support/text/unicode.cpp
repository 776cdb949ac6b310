#include "support/text/unicode.hpp"

#include <memory>
#include <optional>

#include "support/text/icu.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

// Written out rather than asked of ICU: tokenizers ask it per character, and the set has not
// changed since Unicode 6.3.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
bool is_uppercase(char32_t c) {
  return icu().has_binary_property(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}
bool is_alphabetic(char32_t c) {
  return icu().has_binary_property(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  const auto type = icu().char_type(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

int decimal_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  auto nd = [](char32_t x) {
    return icu().char_type(static_cast<UChar32>(x)) == U_DECIMAL_DIGIT_NUMBER;
  };
  if (c < 0x80 || !nd(c)) return -1;
  // Digits come in runs of ten, zero to nine, and some runs follow each other directly.
  int before = 0;
  while (before < 60 && nd(c - static_cast<char32_t>(before) - 1)) ++before;
  return before % 10;
}

bool is_cased(char32_t c) {
  return icu().has_binary_property(static_cast<UChar32>(c), UCHAR_CASED);
}
bool is_case_ignorable(char32_t c) {
  return icu().has_binary_property(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

bool is_python_printable(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x7f) return c >= 0x20;
  switch (icu().char_type(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_python_space(char32_t c) {
  const auto dir = icu().char_direction(static_cast<UChar32>(c));
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR ||
         icu().char_type(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool is_lowercase(char32_t c) {
  return icu().has_binary_property(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}
bool is_titlecase(char32_t c) {
  return icu().char_type(static_cast<UChar32>(c)) == U_TITLECASE_LETTER;
}
bool is_letter(char32_t c) {
  const auto mask = U_MASK(icu().char_type(static_cast<UChar32>(c)));
  return (mask & U_GC_L_MASK) != 0;
}
bool is_decimal_digit(char32_t c) {
  return icu().char_type(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

NumericType numeric_type(char32_t c) {
  switch (icu().int_property_value(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE)) {
    case U_NT_DECIMAL:
      return NumericType::Decimal;
    case U_NT_DIGIT:
      return NumericType::Digit;
    case U_NT_NUMERIC:
      return NumericType::Numeric;
    default:
      return NumericType::None;
  }
}

bool is_identifier_start(char32_t c) {
  return icu().has_binary_property(static_cast<UChar32>(c), UCHAR_XID_START);
}
bool is_identifier_part(char32_t c) {
  return icu().has_binary_property(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
}

std::optional<char32_t> char_from_name(std::string_view name) {
  // ICU matches names case-insensitively only in upper case; names are ASCII.
  std::string upper(name);
  for (char& ch : upper) {
    if (static_cast<unsigned char>(ch) >= 0x80 || ch == '\0') return std::nullopt;
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  for (auto choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    UErrorCode err = U_ZERO_ERROR;
    const UChar32 c = icu().char_from_name(choice, upper.c_str(), &err);
    if (U_SUCCESS(err) && c >= 0) return static_cast<char32_t>(c);
  }
  return std::nullopt;
}

namespace {

// ICU maps only valid UTF-8; invalid bytes become U+FFFD first so the result is always text.
std::string valid_copy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, decode_utf8(text, pos));
  return out;
}

template <typename Map>
std::string map_case(std::string_view input, Map map, uint32_t options = 0) {
  const std::string text = valid_copy(input);
  UErrorCode err = U_ZERO_ERROR;
  // "en" carries no language-specific rules (unlike tr, az or lt).
  std::unique_ptr<UCaseMap, decltype(icu().casemap_close)> csm(
      icu().casemap_open("en", options, &err), icu().casemap_close);
  if (U_FAILURE(err)) return text;
  // Room for a text as long as the input: most mappings keep the length, and one that grows
  // it is run again with the room ICU asks for, rather than taking three times the input
  // for every text.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    err = U_ZERO_ERROR;
    const int32_t n = map(csm.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                          static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return text;
}

}  // namespace

std::string to_lower(std::string_view text) {
  return map_case(text, icu().casemap_utf8_to_lower);
}
std::string to_upper(std::string_view text) {
  return map_case(text, icu().casemap_utf8_to_upper);
}

std::string case_fold(std::string_view text) {
  return map_case(text, icu().casemap_utf8_fold_case);
}

std::string to_title_first(std::string_view text) {
  // The whole text is one word whose first character is title-cased, the rest left alone.
  return map_case(
      text,
      [](UCaseMap* csm, char* dest, int32_t cap, const char* src, int32_t len, UErrorCode* err) {
        return icu().casemap_utf8_to_title(csm, dest, cap, src, len, err);
      },
      U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_white_space(decode_utf8(text, pos))) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = decode_utf8(text, pos);
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qm::support
