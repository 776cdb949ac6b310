#pragma once

// An in-process HTTP transport for handler tests: every request is recorded, and each is
// answered by the first stub that matches it and has uses left, with a scripted reply whose
// body is served in the pieces given, so streaming readers see more than one read. A request
// that no stub matches fails as a refused connection would, and is listed by `unmatched()`.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/net/http.hpp"
#include "support/net/proxy.hpp"

namespace qm::test {

struct RecordedPart {
  std::string name;
  std::variant<std::string, std::filesystem::path> data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// A request as the transport received it: headers are final (the client's defaults merged).
struct RecordedRequest {
  std::string method;
  std::string url;
  std::string path;   // the URL's path, without scheme, host and query
  std::string query;  // the raw query, without "?"
  support::Headers headers;
  std::string body;                 // a memory or streamed body, read whole
  std::vector<RecordedPart> parts;  // a multipart body

  std::string header(std::string_view name) const {
    auto v = headers.get(name);
    return v ? std::string(*v) : std::string();
  }
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct Reply {
  std::uint16_t status = 200;
  support::Headers headers;
  std::vector<std::string> pieces;  // the body, in the pieces it is served in
  // Sending fails with this instead (a connection that drops before the head).
  std::optional<support::HttpError> send_error;
  // Reading fails with this once the pieces are served (a connection that drops mid-body).
  std::optional<support::HttpError> body_error;
};

template <class Json = nlohmann::json>
Reply json_reply(const Json& value, std::uint16_t status = 200) {
  return Reply{status, {{"Content-Type", "application/json"}}, {value.dump()}, {}, {}};
}
inline Reply text_reply(std::string text, std::uint16_t status = 200) {
  Reply r{status, {{"Content-Type", "text/plain"}}, {}, {}, {}};
  if (!text.empty()) r.pieces.push_back(std::move(text));
  return r;
}
inline Reply status_reply(std::uint16_t status) {
  return Reply{status, {}, {}, {}, {}};
}

class HttpMock final : public support::HttpTransport {
 public:
  using Matcher = std::function<bool(const RecordedRequest&)>;

  // Answers `times` requests with this method and path (the query is not compared); a
  // negative `times` answers every one and is never reported unused.
  HttpMock& on(std::string method, std::string path, Reply reply, int times = 1) {
    return on_match(
        fmt::format("{} {}", method, path),
        [method, path](const RecordedRequest& r) { return r.method == method && r.path == path; },
        std::move(reply), times);
  }
  // Answers the next request that no earlier stub takes, whatever it is: replies scripted
  // this way are served in order.
  HttpMock& next(Reply reply) {
    return on_match(
        "next reply", [](const RecordedRequest&) { return true; }, std::move(reply));
  }
  // Answers `times` requests that `match` accepts; `what` names the stub in `unused()`.
  HttpMock& on_match(std::string what, Matcher match, Reply reply, int times = 1) {
    std::lock_guard lock(mutex_);
    stubs_.push_back({std::move(what), std::move(match), std::move(reply), times});
    return *this;
  }

  std::expected<support::Response, support::HttpError> send(
      support::Request request) const override {
    RecordedRequest recorded = record(request);
    if (auto failed = drain(request, recorded)) return std::unexpected(std::move(*failed));
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    for (auto& stub : stubs_) {
      if (stub.times == 0 || !stub.match(recorded)) continue;
      if (stub.times > 0) --stub.times;
      const Reply& reply = stub.reply;
      if (reply.send_error) return std::unexpected(*reply.send_error);
      return support::Response(reply.status, reply.headers, recorded.url,
                               std::make_unique<Pieces>(reply.pieces, reply.body_error));
    }
    unmatched_.push_back(fmt::format("{} {}", recorded.method, recorded.url));
    return std::unexpected(support::HttpError{
        support::HttpError::Kind::Connect,
        fmt::format("error sending request for url ({})", recorded.url), nullptr});
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests with this method and path, in order.
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }
  // The stubs with uses left that were scripted to be used up.
  std::vector<std::string> unused() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& stub : stubs_) {
      if (stub.times > 0) out.push_back(stub.what);
    }
    return out;
  }
  std::vector<std::string> unmatched() const {
    std::lock_guard lock(mutex_);
    return unmatched_;
  }

 private:
  struct Stub {
    std::string what;
    Matcher match;
    Reply reply;
    int times;  // negative: without limit
  };

  class Pieces final : public support::BodyStream {
   public:
    Pieces(std::vector<std::string> pieces, std::optional<support::HttpError> error)
        : pieces_(std::move(pieces)), error_(std::move(error)) {}
    std::expected<std::string, support::HttpError> read_chunk() override {
      while (next_ < pieces_.size()) {
        if (!pieces_[next_].empty()) return std::move(pieces_[next_++]);
        ++next_;
      }
      if (error_) return std::unexpected(*error_);
      return std::string();
    }
    std::expected<void, support::HttpError> read_each(
        const std::function<bool(std::string_view)>& sink) override {
      for (;;) {
        auto piece = read_chunk();
        if (!piece) return std::unexpected(piece.error());
        if (piece->empty() || !sink(*piece)) return {};
      }
    }

   private:
    std::vector<std::string> pieces_;
    std::optional<support::HttpError> error_;
    std::size_t next_ = 0;
  };

 public:
  // A request as recorded, its body not read yet.
  static RecordedRequest record(const support::Request& request) {
    RecordedRequest r;
    r.method = request.method;
    r.url = request.url;
    r.headers = request.headers;
    if (auto parts = support::split_url(request.url)) {
      r.path = std::move(parts->path);
      r.query = std::move(parts->query).value_or("");
    } else {
      r.path = request.url;
    }
    return r;
  }

  // Reads the request body whole, as a connection would take it; a failing source fails the
  // send as curl reports it.
  static std::optional<support::HttpError> drain(support::Request& request,
                                                 RecordedRequest& recorded) {
    if (auto* text = std::get_if<std::string>(&request.body)) {
      recorded.body = *text;
    } else if (auto* stream = std::get_if<support::StreamBody>(&request.body)) {
      char buf[16384];
      for (;;) {
        auto got = stream->read(buf, sizeof buf);
        if (!got) {
          return support::HttpError{support::HttpError::Kind::Request,
                                    fmt::format("error sending request for url ({})", request.url),
                                    support::as_cause(got.error())};
        }
        if (*got == 0) break;
        recorded.body.append(buf, *got);
      }
    } else if (auto* multipart = std::get_if<support::MultipartBody>(&request.body)) {
      for (const auto& p : multipart->parts)
        recorded.parts.push_back({p.name, p.data, p.filename, p.content_type});
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Stub> stubs_;
  mutable std::vector<RecordedRequest> requests_;
  mutable std::vector<std::string> unmatched_;
};

}  // namespace qm::test
