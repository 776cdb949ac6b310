#include "cli/commands/sbx/session/tunnel.hpp"

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <memory>
#include <optional>

#include "cli/commands/sbx/session/tunnel_bridge.hpp"
#include "cli/commands/sbx/session/tunnel_protocol.hpp"
#include "cli/commands/sbx/shared/sandbox.hpp"
#include "support/async.hpp"
#include "support/interrupt.hpp"
#include "support/net/websocket.hpp"

namespace qm::cli {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace async = support::async;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

CliError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return CliError(support::IoError::from_errno(ec.value()));
  return CliError(support::IoError::other(ec.message()));
}

CliError tunnel_bind_error(std::string_view address, const boost::system::error_code& ec) {
  std::string text = ec.category() == boost::system::system_category()
                         ? support::IoError::from_errno(ec.value()).text()
                         : ec.message();
  return CliError::other(
      fmt::format("failed to bind local tunnel listener on {}: {}", address, text));
}

async::Awaitable<void> connection_task(tcp::socket stream, std::string peer, std::string url,
                                       HeaderPairs headers, std::optional<std::string> proxy,
                                       std::function<void(std::string_view)> status) {
  auto result = co_await handle_tunnel_connection(std::move(stream), std::move(url),
                                                  std::move(headers), std::move(proxy));
  if (!result)
    status(fmt::format("Tunnel connection from {} failed: {}\n", peer, result.error().message()));
}

// What ended the listener: an ending signal (the first of them to come), or a failure to listen
// for one.
struct Ending {
  int signo = 0;
  bool listen_failed = false;
};

// Waits for `listener`'s signal; the first to come, or a failure to listen, ends the tunnel
// (its accepts stop). Deliveries resume these waits in the order the signals came.
async::Awaitable<void> end_on_signal(std::shared_ptr<async::SignalListener> listener, int signo,
                                     std::shared_ptr<Ending> ending, tcp::acceptor& acceptor) {
  bool heard = co_await listener->next();
  if (ending->signo != 0 || ending->listen_failed) co_return;
  if (heard) {
    ending->signo = signo;
  } else {
    ending->listen_failed = true;
  }
  boost::system::error_code ec;
  acceptor.close(ec);
}

}  // namespace

std::expected<void, CliError> run_tunnel_listener(
    const CliContext& context, std::string_view sandbox_id, std::uint16_t remote_port,
    std::optional<std::uint16_t> listen_port, const std::function<void(std::string_view)>& status) {
  std::uint16_t local_port = listen_port.value_or(remote_port);
  auto sandbox = resolve_sandbox(context, sandbox_id);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto url = tunnel_websocket_url(sandbox->proxy_url, remote_port);
  if (!url) return std::unexpected(std::move(url.error()));
  auto headers = tunnel_headers(context, *sandbox);
  if (!headers) return std::unexpected(std::move(headers.error()));
  std::string listen_address = fmt::format("127.0.0.1:{}", local_port);
  std::optional<std::string> proxy;
  if (auto probe = support::build_ws_request(*url)) proxy = websocket_proxy(context, *probe);

  std::optional<CliError> failure;
  auto ran = async::run_main([&](async::Executor ex) -> async::Awaitable<void> {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), local_port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
      failure = tunnel_bind_error(listen_address, ec);
      co_return;
    }
    auto local = acceptor.local_endpoint(ec);
    if (ec) {
      failure = io_error(ec);
      co_return;
    }
    // Every ending signal is heard here, Ctrl-C stopping the tunnel with 0 and the others with
    // their own status: the first to come settles the ending (a listener's delivery does), so
    // that one coming while the tunnel stops finds it settled and cannot change how it ends.
    auto ending = std::make_shared<Ending>();
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      // A signal ignored at start stays ignored: its listener would never wake, and its wait
      // would outlive the tunnel.
      if (support::signal_ignored_at_start(signo)) continue;
      auto listener = async::SignalListener::create(ex, signo);
      if (!listener) {
        failure = CliError(support::IoError{listener.error(), {}});
        co_return;
      }
      asio::co_spawn(ex,
                     end_on_signal(std::shared_ptr<async::SignalListener>(std::move(*listener)),
                                   signo, ending, acceptor),
                     asio::detached);
    }
    std::string local_text = endpoint_text(local);
    status(
        fmt::format("Listening on {} and forwarding to sandbox {} port {}. Press Ctrl-C to stop.\n",
                    local_text, sandbox_id, remote_port));
    while (true) {
      auto event = co_await acceptor.async_accept(async::use_tuple);
      if (ending->listen_failed) {
        failure = CliError(support::IoError::other("failed to listen for Ctrl-C"));
        co_return;
      }
      if (ending->signo == SIGINT) {
        status(fmt::format("Stopping tunnel listener on {}.\n", local_text));
        co_return;
      }
      if (ending->signo != 0) {
        failure = CliError::exit_code(128 + ending->signo);
        co_return;
      }
      auto [accept_ec, stream] = std::move(event);
      if (accept_ec) {
        failure = io_error(accept_ec);
        co_return;
      }
      auto peer = stream.remote_endpoint(ec);
      std::string peer_text = ec ? std::string("unknown") : endpoint_text(peer);
      stream.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ex,
                     connection_task(std::move(stream), peer_text, *url, *headers, proxy, status),
                     asio::detached);
    }
  });
  if (!ran) return std::unexpected(CliError::other(ran.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace qm::cli
