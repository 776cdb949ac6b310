/*
 * Carries one accepted TCP connection over its own WebSocket, using three tasks. One reads the
 * local socket and one reads the WebSocket; both put what must go out into a single bounded queue,
 * and a writer task drains it, so that one task alone sends. The shared `closing` flag records
 * that an ending has begun, after which a dropped connection counts as normal.
 * handle_tunnel_connection connects first, starts the tasks, waits for either reader to end and
 * then settles the other one. Last it lets go of the queue, so that the writer can finish and its
 * result be read.
 */
#include "cli/commands/sbx/session/tunnel_bridge.hpp"

#include <boost/asio/write.hpp>
#include <random>

#include "cli/commands/sbx/session/tunnel_protocol.hpp"
#include "support/net/websocket.hpp"

namespace qm::cli {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::Error;
using support::WsConnection;
using support::WsMessage;
using support::WsMessageKind;
using support::async::Awaitable;
using support::async::use_tuple;

namespace {

constexpr std::size_t kReadBuffer = 16384;
// With full reads of 16384 bytes, 32 queued messages come to 524288 bytes of local input held for
// one connection.
constexpr std::size_t kQueueCapacity = 32;

using TunnelOutgoing = support::async::Queue<WsMessage>;
using PumpResult = std::expected<void, Error>;

Error io_failure(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return Error(support::IoError::from_errno(ec.value()).text());
  return Error(ec.message());
}

// Asio's end of file has its own error category, not the system one, so it is tested before the
// errno check.
bool is_disconnect(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return true;
  return ec.category() == boost::system::system_category() &&
         support::is_disconnect_error(std::error_code(ec.value(), std::system_category()));
}

// The only user of the sending half: sends what is queued, each message flushed before
// the next, then closes the WebSocket.
Awaitable<PumpResult> tunnel_ws_writer(std::shared_ptr<WsConnection> ws,
                                       TunnelOutgoing::Consumer queue,
                                       std::shared_ptr<bool> closing) {
  // An empty result ends the loop; handle_tunnel_connection counts on this when it releases its
  // producer and joins this task.
  while (auto message = co_await queue.receive()) {
    // Set before the send, so that an error from sending the Close itself is already judged as
    // part of closing.
    if (message->kind == WsMessageKind::Close) *closing = true;
    auto sent = co_await ws->send(std::move(*message));
    if (!sent) {
      // Leaving the loop here still goes through the close below, whose error is judged by the
      // same rule.
      if (is_expected_close(sent.error(), *closing)) break;
      co_return std::unexpected(Error(sent.error().text()));
    }
  }
  auto closed = co_await ws->close();
  if (!closed && !is_expected_close(closed.error(), *closing))
    co_return std::unexpected(Error(closed.error().text()));
  co_return PumpResult{};
}

// Local client to sandbox: one Binary message per read.
Awaitable<PumpResult> tunnel_tcp_reader(std::shared_ptr<tcp::socket> stream,
                                        TunnelOutgoing::Producer queue,
                                        std::shared_ptr<bool> closing) {
  std::string buffer(kReadBuffer, '\0');
  while (true) {
    auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), use_tuple);
    // The local client has finished sending. The flag goes up before the Close is queued, and a
    // refused send is ignored, as the writer may have ended already. Returning success tells
    // handle_tunnel_connection to let the other direction run on.
    if (ec == asio::error::eof) {
      *closing = true;
      (void)co_await queue.send(WsMessage::close());
      co_return PumpResult{};
    }
    if (ec) co_return std::unexpected(io_failure(ec));
    // The bytes are copied out of the buffer, as the next read overwrites it while the message may
    // still be queued.
    if (!co_await queue.send(WsMessage::binary(buffer.substr(0, n)))) {
      // A refused send means that the writer is gone, which is an error only if nobody had started
      // closing.
      if (*closing) co_return PumpResult{};
      co_return std::unexpected(Error("websocket writer closed"));
    }
  }
}

// Sandbox to local client; at the end, the local client reads end of input.
Awaitable<PumpResult> tunnel_ws_to_tcp(std::shared_ptr<WsConnection> ws,
                                       std::shared_ptr<tcp::socket> stream,
                                       TunnelOutgoing::Producer queue,
                                       std::shared_ptr<bool> closing) {
  while (true) {
    auto message = co_await ws->receive();
    if (!message) {
      if (is_expected_close(message.error(), *closing)) break;
      co_return std::unexpected(Error(message.error().text()));
    }
    // A `break` inside the switch leaves only the switch, so the cases that end the loop say so
    // through this flag.
    bool done = false;
    switch (message->kind) {
      case WsMessageKind::Binary: {
        // Writes the whole message before the next receive, which keeps the bytes in order and
        // makes a slow local client hold back the reading.
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(message->data), use_tuple);
        if (ec) {
          if (*closing && is_disconnect(ec)) {
            done = true;
            break;
          }
          co_return std::unexpected(io_failure(ec));
        }
        break;
      }
      case WsMessageKind::Ping:
        // A refused Pong means that the writer has ended. This pump then ends without an error of
        // its own, and the writer's result, read last, gives the cause.
        if (!co_await queue.send(WsMessage::pong(std::move(message->data)))) done = true;
        break;
      case WsMessageKind::Text:
        co_return std::unexpected(Error("received unexpected text frame from tunnel"));
      case WsMessageKind::Close:
        *closing = true;
        done = true;
        break;
      case WsMessageKind::Pong:
        break;
    }
    if (done) break;
  }
  boost::system::error_code ec;
  // Only the sending direction is shut. A client that is already gone gives not_connected, or a
  // disconnect error while closing, and neither counts as a failure.
  stream->shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected && !(*closing && is_disconnect(ec)))
    co_return std::unexpected(io_failure(ec));
  co_return PumpResult{};
}

}  // namespace

Awaitable<std::expected<void, Error>> handle_tunnel_connection(tcp::socket stream,
                                                               std::string tunnel_url,
                                                               HeaderPairs tunnel_headers,
                                                               std::optional<std::string> proxy) {
  auto request = support::build_ws_request(tunnel_url);
  if (!request) co_return std::unexpected(websocket_request_context(request.error()));
  for (auto& [name, value] : tunnel_headers) request->set_header(name, value);

  support::WsConnection::Options options;
  options.auto_pong = false;  // the reader queues Pongs through the writer
  options.proxy = std::move(proxy);
  auto connected = co_await WsConnection::connect(std::move(*request), options);
  if (!connected) co_return std::unexpected(tunnel_connect_error(connected.error()));
  std::shared_ptr<WsConnection> ws = std::move(*connected);

  auto ex = co_await asio::this_coro::executor;
  // Both readers use the socket and may end at different times, so they share its ownership.
  auto local = std::make_shared<tcp::socket>(std::move(stream));
  auto [producer, consumer] = TunnelOutgoing::make(ex, kQueueCapacity);
  auto closing = std::make_shared<bool>(false);

  using support::async::spawn;
  using support::async::TaskEnd;
  // The writer takes the only consumer, while each reader gets a copy of the producer; the copy
  // kept here must be released before the writer is joined.
  auto writer = spawn(ex, tunnel_ws_writer(ws, std::move(consumer), closing));
  auto tcp_reader = spawn(ex, tunnel_tcp_reader(local, producer, closing));
  auto ws_reader = spawn(ex, tunnel_ws_to_tcp(ws, local, producer, closing));

  auto either = std::make_shared<support::async::Notifier>(ex);
  tcp_reader->watch(either);
  ws_reader->watch(either);
  while (tcp_reader->running() && ws_reader->running()) co_await either->wait();

  bool ws_first = !ws_reader->running();
  if (ws_first && !tcp_reader->running()) {
    // If both readers have ended by the time this resumes, a random bit picks whose result counts,
    // so neither direction is favoured.
    static thread_local std::minstd_rand pick{std::random_device{}()};
    ws_first = (pick() & 1) != 0;
  }

  PumpResult pair;
  if (ws_first) {
    // Once the WebSocket side has ended, local input has nowhere to go, so its reader is stopped.
    // As in the branches below, a task's result is read only after its end is known to be
    // Finished.
    tcp_reader->cancel();
    if (ws_reader->end() != TaskEnd::Finished)
      co_return std::unexpected(tunnel_task_failed_error(ws_reader->failure()));
    pair = std::move(*ws_reader->result());
  } else {
    if (tcp_reader->end() != TaskEnd::Finished)
      co_return std::unexpected(tunnel_task_failed_error(tcp_reader->failure()));
    // A failed local read ends the connection at once. A clean end of input does not: the
    // WebSocket reader is waited for, so that what still arrives from the sandbox reaches the
    // local client, and its result becomes the outcome.
    if (!*tcp_reader->result()) {
      ws_reader->cancel();
      pair = std::move(*tcp_reader->result());
    } else {
      co_await ws_reader->join();
      if (ws_reader->end() != TaskEnd::Finished)
        co_return std::unexpected(tunnel_task_failed_error(ws_reader->failure()));
      pair = std::move(*ws_reader->result());
    }
  }

  // While this copy lives, the queue could still receive messages and the writer would go on
  // waiting, so the join would not return.
  producer.release();
  co_await writer->join();
  if (writer->end() != TaskEnd::Finished)
    co_return std::unexpected(tunnel_task_failed_error(writer->failure()));
  // A reader's error goes before the writer's, which is reported only when the chosen reader ended
  // well.
  if (!pair) co_return pair;
  co_return std::move(*writer->result());
}

}  // namespace qm::cli
