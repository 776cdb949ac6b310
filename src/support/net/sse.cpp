#include "support/net/sse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/text/utf8.hpp"

namespace qm::support {
namespace {

// The offset of the first byte that starts an invalid UTF-8 sequence, or none.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) {
  const std::size_t valid = utf8_valid_up_to(s);
  if (valid == s.size()) return std::nullopt;
  return valid;
}

// Offset of the first line end (CR or LF) or non-ASCII byte at or after `from`, or the size:
// one pass finds where a line ends and shows it is ASCII, so that it need not be checked as
// UTF-8. Sixteen bytes at a time where the vector unit allows.
std::size_t line_end_or_non_ascii(std::string_view s, std::size_t from) {
  const char* p = s.data() + from;
  const char* const end = s.data() + s.size();
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The high bit of each byte is its own non-ASCII flag.
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)), v));
    if (mask != 0)
      return static_cast<std::size_t>(p - s.data()) + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\n' || c == '\r' || c >= 0x80) break;
  }
  return static_cast<std::size_t>(p - s.data());
}

// Offset of the next `c` at or after `from`, or the size when there is none. A search
// remembers its hit in `at`, so each byte is looked at once however the line ends mix.
std::size_t next_of(std::string_view s, std::size_t from, char c, std::size_t& at, bool& known) {
  if (!known || at < from) {
    const void* hit = std::memchr(s.data() + from, c, s.size() - from);
    at = hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data())
                        : s.size();
    known = true;
  }
  return at;
}

}  // namespace

std::string SseError::text() const {
  return fmt::format("{}: {}", kind == Kind::Utf8 ? "UTF8 error" : "Parse error", message);
}

std::expected<void, SseError> SseReader::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  return feed(bytes, [&](SseEvent& ev) { out.push_back(std::move(ev)); });
}

std::expected<void, SseError> SseReader::feed(std::string_view bytes, const EventSink& sink) {
  return feed_views(bytes, owning(sink));
}

SseReader::EventViewSink SseReader::owning(const EventSink& sink) {
  // The event's buffers go back to the reader afterwards (unless the sink took them), so
  // that a long stream does not allocate per event.
  return [this, &sink](const SseEventView& view) {
    SseEvent& ev = event_;
    ev.event.assign(view.event);
    ev.data.assign(view.data);
    ev.id.assign(view.id);
    ev.retry = view.retry;
    sink(ev);
  };
}

std::expected<void, SseError> SseReader::feed_views(std::string_view bytes,
                                                    const EventViewSink& sink) {
  auto done = read(bytes, sink, false);
  // Data kept as a view of `bytes` must outlive them.
  keep_data();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<std::size_t, SseError> SseReader::feed_event(std::string_view bytes,
                                                           const EventViewSink& sink) {
  auto done = read(bytes, sink, true);
  keep_data();
  return done;
}

std::expected<std::size_t, SseError> SseReader::read(std::string_view bytes,
                                                     const EventViewSink& sink, bool one_event) {
  if (failed_) return std::unexpected(*failed_);
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  std::size_t lf_at = 0, cr_at = 0;
  bool lf_known = false, cr_known = false;
  while (pos < n) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[pos] == '\n') {
        ++pos;
        ++offset_;
        continue;
      }
    }
    std::size_t end = line_end_or_non_ascii(bytes, pos);
    const bool ascii = end == n || bytes[end] == '\n' || bytes[end] == '\r';
    if (!ascii) {
      end = std::min(next_of(bytes, end, '\n', lf_at, lf_known),
                     next_of(bytes, end, '\r', cr_at, cr_known));
    }
    const auto piece = bytes.substr(pos, end - pos);
    if (partial_.size() + piece.size() + data_size() > max_event_) {
      failed_ = SseError{SseError::Kind::Parse,
                         fmt::format("event larger than {} bytes at byte {}", max_event_, offset_)};
      return std::unexpected(*failed_);
    }
    if (end == n) {
      partial_.append(piece);
      offset_ += piece.size();
      return n;
    }
    std::expected<void, SseError> done;
    const bool blank = piece.empty() && partial_.empty();
    if (partial_.empty()) {
      done = line(piece, true, ascii, sink);
    } else {
      partial_.append(piece);
      done = line(partial_, false, false, sink);
      partial_.clear();
    }
    if (!done) return std::unexpected(std::move(done.error()));
    after_cr_ = bytes[end] == '\r';
    offset_ += piece.size() + 1;
    pos = end + 1;
    if (blank && one_event) return pos;
  }
  return n;
}

std::expected<void, SseError> SseReader::finish() {
  if (failed_) return std::unexpected(*failed_);
  // An event the stream ends inside never completed: it is dropped, not dispatched.
  partial_.clear();
  after_cr_ = false;
  clear_event();
  return {};
}

void SseReader::keep_data() {
  if (!data_in_view_) return;
  data_.assign(data_view_);
  data_in_view_ = false;
}

std::expected<void, SseError> SseReader::line(std::string_view text, bool stable, bool ascii,
                                              const EventViewSink& sink) {
  ++lines_;
  if (!started_) {
    started_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (ascii) {
    // Nearly every line is a data line: its field is known without looking for the colon.
    if (text.starts_with("data:")) {
      std::string_view value = text.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      data_line(value, stable);
      return {};
    }
  } else if (auto bad = invalid_utf8_at(text)) {
    failed_ = SseError{SseError::Kind::Utf8,
                       fmt::format("invalid UTF-8 at byte {} of line {}", *bad + 1, lines_)};
    return std::unexpected(*failed_);
  }
  if (text.empty()) {
    if (has_data_) {
      dispatch(sink);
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
  if (field == "data") {
    data_line(value, stable);
  } else if (field == "event") {
    event_type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    bool digits = !value.empty() && value.size() <= 19 &&
                  value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) retry_ = std::stoull(std::string(value));
  }
  return {};
}

void SseReader::data_line(std::string_view value, bool stable) {
  if (!has_data_ && stable) {
    // Most events have one data line: it is handed over as it lies in the piece.
    data_view_ = value;
    data_in_view_ = true;
  } else {
    keep_data();
    if (has_data_) data_ += '\n';
    data_.append(value);
  }
  has_data_ = true;
}

void SseReader::dispatch(const EventViewSink& sink) {
  SseEventView ev;
  ev.event = event_type_.empty() ? std::string_view("message") : std::string_view(event_type_);
  ev.data = data_in_view_ ? data_view_ : std::string_view(data_);
  ev.id = last_id_;
  ev.retry = retry_;
  sink(ev);
  clear_event();
}

void SseReader::clear_event() {
  data_.clear();
  data_view_ = {};
  data_in_view_ = false;
  has_data_ = false;
  event_type_.clear();
  retry_.reset();
}

}  // namespace qm::support
