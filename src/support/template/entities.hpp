#pragma once

// HTML's character references, for striptags: markupsafe unescapes its result with Python's
// html.unescape.

#include <optional>
#include <string>
#include <string_view>

namespace qm::support::tmpl {

// The text of a named reference, `name` with its ";" where it has one ("amp;", "amp").
std::optional<std::string_view> html_entity(std::string_view name);

// Python's html.unescape: named references, the longest name that is one where a reference
// runs on ("&ampx" is "&x"), and numeric ones, with the HTML standard's repairs (U+FFFD for
// surrogates, zero and numbers past U+10FFFF, windows-1252 for 0x80 to 0x9F, nothing for
// control characters and non-characters).
std::string html_unescape(std::string_view s);

}  // namespace qm::support::tmpl
