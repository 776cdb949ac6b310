#pragma once

// A reader of server-sent events (text/event-stream), fed incrementally.
//
// Bytes may be split anywhere, even inside a CRLF pair. Lines end with CR, LF or CRLF; a
// blank line dispatches the event; lines starting with ":" are comments; the fields are
// event, data (several lines joined with LF), id and retry. As the format prescribes, an
// event that the stream ends inside (without its blank line) is dropped: a cut stream must
// not pass a truncated event off as a whole one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::support {

struct SseEvent {
  std::string event = "message";  // the event field, or "message"
  std::string data;
  std::string id;                      // the last event id seen on the stream so far
  std::optional<std::uint64_t> retry;  // a retry field of this event
  bool operator==(const SseEvent&) const = default;
};

// An event as views of the reader's buffers or of the bytes being fed, valid only during the
// call that hands it over: an event whose data is one line inside one piece is never copied.
struct SseEventView {
  std::string_view event;  // the event field, or "message"
  std::string_view data;
  std::string_view id;
  std::optional<std::uint64_t> retry;
};

struct SseError {
  enum class Kind { Utf8, Parse };
  Kind kind;
  std::string message;
  std::string text() const;  // "UTF8 error: ..." or "Parse error: ..."
};

class SseReader {
 public:
  // An event (its data plus the line being read) may grow to this size; more is an error,
  // so that a stream without line breaks cannot exhaust memory.
  static constexpr std::size_t kDefaultMaxEvent = 16 * 1024 * 1024;

  explicit SseReader(std::size_t max_event = kDefaultMaxEvent) : max_event_(max_event) {}

  // Receives each event as it completes. The event is the reader's own and is reused for
  // the next one; the sink may move from it.
  using EventSink = std::function<void(SseEvent&)>;
  using EventViewSink = std::function<void(const SseEventView&)>;

  // Reads `bytes` and appends every event that completes to `out`. After an error the
  // reader stays failed.
  [[nodiscard]] std::expected<void, SseError> feed(std::string_view bytes,
                                                   std::vector<SseEvent>& out);
  // The same, handing each event to `sink` instead: no allocation per event.
  [[nodiscard]] std::expected<void, SseError> feed(std::string_view bytes, const EventSink& sink);
  // The same, handing each event over as views.
  [[nodiscard]] std::expected<void, SseError> feed_views(std::string_view bytes,
                                                         const EventViewSink& sink);
  // The same, up to and including the first blank line: returns how many bytes it read, so
  // that a caller can take over at the end of an event (see `read_data_events`).
  [[nodiscard]] std::expected<std::size_t, SseError> feed_event(std::string_view bytes,
                                                                const EventViewSink& sink);
  // The end of the stream: an unfinished line and event are dropped. Fails only when the
  // reader already has.
  [[nodiscard]] std::expected<void, SseError> finish();

  // The last event id seen, which each event read through `read_data_events` carries.
  std::string_view last_id() const { return last_id_; }

  // A fast lane for streams whose events are one data line each: where the reader stands
  // between events, reads the events "data: VALUE" LF LF at the start of `bytes` through the
  // caller's own reader of VALUE, and returns how many bytes it read (the rest is for
  // `feed_event`). `value(p, end)` reads VALUE from `p`, the end of `bytes` being `end`, and
  // returns the byte after it, or null to leave the event to the reader; it promises that
  // VALUE is valid UTF-8 without CR or LF. Then the event is complete and `accept()` takes
  // it; it returns false to stop. Each such event is the one that `feed_views` would hand
  // over: type "message", this data, the last id, no retry.
  template <class Value, class Accept>
  [[gnu::always_inline]] std::size_t read_data_events(std::string_view bytes, Value&& value,
                                                      Accept&& accept) {
    if (!between_events()) return 0;
    static constexpr std::string_view kData = "data: ";
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    std::uint64_t events = 0;
    while (static_cast<std::size_t>(end - p) > kData.size() &&
           std::memcmp(p, kData.data(), kData.size()) == 0) {
      const char* const next = value(p + kData.size(), end);
      if (next == nullptr || end - next < 2 || std::memcmp(next, "\n\n", 2) != 0 ||
          static_cast<std::size_t>(next - p) > max_event_) {
        break;
      }
      p = next + 2;
      ++events;
      if (!accept()) break;
    }
    const auto read = static_cast<std::size_t>(p - bytes.data());
    offset_ += read;
    lines_ += 2 * events;
    return read;
  }

  // No line or event is under way: the next byte starts an event that has nothing yet.
  bool between_events() const {
    return started_ && !failed_ && partial_.empty() && !after_cr_ && !has_data_ &&
           event_type_.empty() && !retry_;
  }

 private:
  // `stable`: the text stays valid until the end of the current feed, so that data can be
  // kept as a view of it. `ascii`: the text is known to be ASCII, so valid UTF-8.
  [[nodiscard]] std::expected<void, SseError> line(std::string_view text, bool stable, bool ascii,
                                                   const EventViewSink& sink);
  void data_line(std::string_view value, bool stable);
  // Reads `bytes`, or with `one_event` up to the first blank line; returns the bytes read.
  [[nodiscard]] std::expected<std::size_t, SseError> read(std::string_view bytes,
                                                          const EventViewSink& sink,
                                                          bool one_event);
  void dispatch(const EventViewSink& sink);
  void clear_event();
  // Copies data still held as a view into the reader's own buffer.
  void keep_data();
  std::size_t data_size() const { return data_in_view_ ? data_view_.size() : data_.size(); }
  EventViewSink owning(const EventSink& sink);

  std::size_t max_event_;
  std::string partial_;  // the line read so far
  bool after_cr_ = false;
  bool started_ = false;      // the byte-order mark is looked for only at the start
  std::uint64_t offset_ = 0;  // bytes consumed, for error positions
  std::uint64_t lines_ = 0;
  std::optional<SseError> failed_;
  std::string event_type_;
  std::string data_;
  std::string_view data_view_;  // the data when it is one line of the piece being fed
  bool data_in_view_ = false;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::uint64_t> retry_;
  SseEvent event_;  // the event being handed over to an EventSink
};

}  // namespace qm::support
