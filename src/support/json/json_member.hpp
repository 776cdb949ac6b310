#pragma once

// One string member read out of a large JSON document without building it: the document is
// checked as a whole, but only the start of the member's text is kept.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::support {

struct JsonMemberStart {
  std::string start;     // the first bytes of the member's decoded text, at most the asked-for
  std::size_t size = 0;  // the length of its whole decoded text
};

// The string member `key` of `document`, a JSON object (the last one when the key is given
// twice), with at most `keep` bytes of its text kept. Nothing when the document is not JSON
// the strict reader reads (strings hold valid UTF-8 and no lone surrogates, numbers fit a
// double), is no object, or lacks the member or has it as another kind of value; unlike the
// strict reader, it takes a byte order mark and any depth. Memory does not grow with the
// document's nesting beyond a bit per level, nor with the length of any string in it.
std::optional<JsonMemberStart> json_string_member_start(std::string_view document,
                                                        std::string_view key, std::size_t keep);

}  // namespace qm::support
