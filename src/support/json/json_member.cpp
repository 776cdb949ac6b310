#include "support/json/json_member.hpp"

#include "support/json/json_cursor.hpp"

namespace qm::support {

std::optional<JsonMemberStart> json_string_member_start(std::string_view document,
                                                        std::string_view key, std::size_t keep) {
  // A byte order mark is read past, as whole-document readers do.
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  JsonCursor c(document);
  c.ws();
  if (!c.eat('{')) return std::nullopt;
  std::optional<JsonMemberStart> found;
  c.ws();
  if (!c.eat('}')) {
    for (;;) {
      // Only as much of a key is kept as tells it apart from `key`.
      std::string name;
      std::size_t name_size = 0;
      if (!c.eat('"') || !c.string_start(key.size(), name, name_size)) return std::nullopt;
      c.ws();
      if (!c.eat(':')) return std::nullopt;
      c.ws();
      const bool named = name_size == key.size() && name == key;
      if (named && c.eat('"')) {
        JsonMemberStart member;
        if (!c.string_start(keep, member.start, member.size)) return std::nullopt;
        found = std::move(member);
      } else {
        // A later member of the same name that is no string hides an earlier one.
        if (named) found.reset();
        if (!c.skip_any_depth()) return std::nullopt;
      }
      c.ws();
      if (c.eat(',')) {
        c.ws();
        continue;
      }
      if (c.eat('}')) break;
      return std::nullopt;
    }
  }
  if (!c.finish()) return std::nullopt;
  return found;
}

}  // namespace qm::support
