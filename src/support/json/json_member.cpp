#include "support/json/json_member.hpp"

#include <vector>

#include "support/json/json_scan.hpp"
#include "support/text/utf8.hpp"

namespace qm::support {

namespace {

class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text) {}

  bool at_end() const { return i_ >= t_.size(); }
  bool next_is(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++i_;
    return true;
  }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  void skip_bom() {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  // A string whose quote is next; its decoded bytes go to `sink(const char*, size_t)`.
  template <class Sink>
  bool string(Sink&& sink) {
    if (!take('"')) return false;
    const char* const end = t_.data() + t_.size();
    for (;;) {
      const char* const from = t_.data() + i_;
      const char* const to = find_json_special(from, end);
      // The run ends at an ASCII byte, never inside a character.
      const std::string_view run(from, static_cast<std::size_t>(to - from));
      if (!is_valid_utf8(run)) return false;
      sink(run.data(), run.size());
      i_ = static_cast<std::size_t>(to - t_.data());
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (at_end()) return false;
      char simple = 0;
      switch (t_[i_++]) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return false;
      }
      if (simple != 0) {
        sink(&simple, 1);
        continue;
      }
      auto code = hex4();
      if (!code) return false;
      std::uint32_t cp = *code;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!take('\\') || !take('u')) return false;
        auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      char buf[4];
      std::size_t n = 0;
      if (cp < 0x80) {
        buf[n++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
      }
      sink(buf, n);
    }
  }

  bool skip_string() {
    return string([](const char*, std::size_t) {});
  }

  // Any value, containers kept on a stack of one bit per level rather than by recursion.
  bool value() {
    std::vector<bool> objects;
    for (;;) {
      ws();
      if (at_end()) return false;
      const char c = t_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        ws();
        if (!take(c == '{' ? '}' : ']')) {
          objects.push_back(c == '{');
          if (c == '{' && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: separators and closing brackets up to the next value.
      for (;;) {
        if (objects.empty()) return true;
        ws();
        if (take(',')) {
          if (objects.back() && !key()) return false;
          break;
        }
        if (!take(objects.back() ? '}' : ']')) return false;
        objects.pop_back();
      }
    }
  }

  // A member's key and its colon, inside an object.
  bool key() {
    ws();
    if (!skip_string()) return false;
    ws();
    return take(':');
  }

 private:
  bool scalar() {
    switch (t_[i_]) {
      case '"':
        return skip_string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t from = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool number() {
    take('-');
    if (take('0')) {
      if (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (t_.size() - i_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = t_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<JsonMemberStart> json_string_member_start(std::string_view document,
                                                        std::string_view key, std::size_t keep) {
  Scan s(document);
  s.skip_bom();
  s.ws();
  if (!s.take('{')) return std::nullopt;
  std::optional<JsonMemberStart> found;
  s.ws();
  if (!s.take('}')) {
    for (;;) {
      s.ws();
      // Only as much of a key is decoded as tells it apart from `key`.
      std::string name;
      bool longer = false;
      if (!s.string([&](const char* p, std::size_t n) {
            const std::size_t room = key.size() - name.size();
            if (n > room) longer = true;
            name.append(p, std::min(n, room));
          }))
        return std::nullopt;
      s.ws();
      if (!s.take(':')) return std::nullopt;
      s.ws();
      if (!longer && name == key && s.next_is('"')) {
        JsonMemberStart member;
        if (!s.string([&](const char* p, std::size_t n) {
              if (member.start.size() < keep)
                member.start.append(p, std::min(n, keep - member.start.size()));
              member.size += n;
            }))
          return std::nullopt;
        found = std::move(member);
      } else {
        // A later member of the same name that is no string hides an earlier one.
        if (!longer && name == key) found.reset();
        if (!s.value()) return std::nullopt;
      }
      s.ws();
      if (s.take(',')) continue;
      if (s.take('}')) break;
      return std::nullopt;
    }
  }
  s.ws();
  if (!s.at_end()) return std::nullopt;
  return found;
}

}  // namespace qm::support
