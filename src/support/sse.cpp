/*
 * Turns a byte stream that arrives in arbitrary chunks into server-sent events. Feeding cuts the
 * bytes into lines, keeps an unended one for the next chunk, and gathers fields until a blank line
 * dispatches them as one event. Finishing must follow the last chunk, to flush what is still held.
 * The first failure is stored and returned by each later call.
 */
#include "support/sse.hpp"

#include <fmt/format.h>

namespace qm::support {
namespace {

// The offset of the first byte that starts an invalid UTF-8 sequence, or none.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The second byte's range is narrowed after four lead bytes: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates, and F4 values above U+10FFFF. So E0 80 80 is refused, while
    // E0 A0 80 passes.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char b = byte(i + k);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::string SseError::text() const {
  return fmt::format("{}: {}", kind == Kind::Utf8 ? "UTF8 error" : "Parse error", message);
}

std::expected<void, SseError> SseReader::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (failed_) return std::unexpected(*failed_);
  while (!bytes.empty()) {
    // A CR ends its line at once, so an LF right after it, even in the next chunk, is skipped.
    // Otherwise "data: a\r\n" would count as a line and a blank one, and dispatch too early.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        ++offset_;
        continue;
      }
    }
    auto end = bytes.find_first_of("\r\n");
    auto piece = bytes.substr(0, end);
    // Checked before anything is appended, which bounds the buffers even when no line end ever
    // comes.
    if (partial_.size() + piece.size() + data_.size() > max_event_) {
      failed_ = SseError{SseError::Kind::Parse,
                         fmt::format("event larger than {} bytes at byte {}", max_event_, offset_)};
      return std::unexpected(*failed_);
    }
    if (end == std::string_view::npos) {
      partial_.append(piece);
      offset_ += piece.size();
      return {};
    }
    std::expected<void, SseError> done;
    if (partial_.empty()) {
      done = line(piece, out);
    } else {
      partial_.append(piece);
      done = line(partial_, out);
      partial_.clear();
    }
    if (!done) return done;
    after_cr_ = bytes[end] == '\r';
    offset_ += end + 1;
    bytes.remove_prefix(end + 1);
  }
  return {};
}

std::expected<void, SseError> SseReader::finish(std::vector<SseEvent>& out) {
  if (failed_) return std::unexpected(*failed_);
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    if (auto done = line(last, out); !done) return done;
  }
  // Data that no blank line followed still becomes an event.
  if (has_data_) dispatch(out);
  event_type_.clear();
  return {};
}

std::expected<void, SseError> SseReader::line(std::string_view text, std::vector<SseEvent>& out) {
  ++lines_;
  if (!started_) {
    started_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  // Only whole lines are checked, so a character split between two chunks has been joined by now.
  if (auto bad = invalid_utf8_at(text)) {
    failed_ = SseError{SseError::Kind::Utf8,
                       fmt::format("invalid UTF-8 at byte {} of line {}", *bad + 1, lines_)};
    return std::unexpected(*failed_);
  }
  if (text.empty()) {
    if (has_data_) {
      dispatch(out);
    } else {
      event_type_.clear();
    }
    return {};
  }
  if (text.front() == ':') return {};
  auto colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_type_ = value;
  } else if (field == "data") {
    data_.append(value);
    data_ += '\n';
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // Nineteen digits stay below 2^64, so stoull cannot overflow and throw.
    bool digits = !value.empty() && value.size() <= 19 &&
                  value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) retry_ = std::stoull(std::string(value));
  }
  return {};
}

void SseReader::dispatch(std::vector<SseEvent>& out) {
  SseEvent ev;
  if (!event_type_.empty()) ev.event = event_type_;
  ev.data = std::move(data_);
  // Each data line added a line feed: "a" and "b" gave "a\nb\n", which leaves as "a\nb".
  if (!ev.data.empty() && ev.data.back() == '\n') ev.data.pop_back();
  // The id is not reset below, so later events carry it until a new one arrives.
  ev.id = last_id_;
  ev.retry = retry_;
  out.push_back(std::move(ev));
  data_.clear();
  has_data_ = false;
  event_type_.clear();
  retry_.reset();
}

}  // namespace qm::support
