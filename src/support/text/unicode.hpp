#pragma once

// Unicode character properties and case mapping, from ICU. Texts are UTF-8; invalid
// sequences count as U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace qm::support {

// The White_Space property.
bool is_white_space(char32_t c);
// The Uppercase property.
bool is_uppercase(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// The value of a decimal digit (general category Nd) of any script, or -1.
int decimal_digit_value(char32_t c);
// The Cased and Case_Ignorable properties, which decide where a capital sigma is final.
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
// Python's str.isprintable() of one character: not in the categories Cc, Cf, Cs, Co, Cn, Zl,
// Zp or Zs, except the space itself.
bool is_python_printable(char32_t c);
// Python's notion of white space: bidirectional class WS, B or S, or category Zs. It differs
// from White_Space (U+001C to U+001F are space here).
bool is_python_space(char32_t c);
// The Lowercase property.
bool is_lowercase(char32_t c);
// General category Lt.
bool is_titlecase(char32_t c);
// General category L (Lu, Ll, Lt, Lm or Lo).
bool is_letter(char32_t c);
// General category Nd.
bool is_decimal_digit(char32_t c);
// The Numeric_Type property.
enum class NumericType { None, Decimal, Digit, Numeric };
NumericType numeric_type(char32_t c);
// XID_Start and XID_Continue.
bool is_identifier_start(char32_t c);
bool is_identifier_part(char32_t c);
// The character a Unicode name (or alias) stands for, ignoring case.
std::optional<char32_t> char_from_name(std::string_view name);

// Full case mappings without language rules (one character may become several; a final
// sigma lower-cases to U+03C2).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Full case folding, for caseless matching.
std::string case_fold(std::string_view text);
// The full title-case mapping of the text's first character (U+00DF becomes "Ss"); the rest
// is kept.
std::string to_title_first(std::string_view text);

// Removes White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace qm::support
