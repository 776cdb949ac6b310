/*
 * Builds and reads what passes between a terminal client and the sandbox proxy: the upgrade URL
 * and headers, the binary frames and the proxy's messages. No state is kept between calls. A
 * session ID goes through pty_session_segment before pty_websocket_url. Outgoing frames begin with
 * a PtyOpcode byte, and read_pty_message sorts incoming binary messages by that byte, taking the
 * exit status from an Exit frame or a Close reason.
 */
#include "cli/commands/sbx/session/pty_protocol.hpp"

#include <fmt/format.h>

#include <charconv>

#include "cli/commands/sbx/shared/path_segment.hpp"
#include "support/net/http.hpp"
#include "support/net/proxy.hpp"
#include "support/text/percent.hpp"
#include "support/text/text.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kHeaderFault = "failed to parse header value";

using support::replace_all;

}  // namespace

// The text names the header but not the refused value, so a token never shows in it. A new
// enumerator needs a case here, or the name stays empty.
CliError invalid_header_error(UpgradeHeader header) {
  std::string_view what;
  switch (header) {
    case UpgradeHeader::Bearer:
      what = "bearer token";
      break;
    case UpgradeHeader::Organization:
      what = "organization id";
      break;
    case UpgradeHeader::Project:
      what = "project id";
      break;
    case UpgradeHeader::Host:
      what = "host";
      break;
    case UpgradeHeader::SandboxId:
      what = "sandbox id";
      break;
    case UpgradeHeader::RouteHint:
      what = "route hint";
      break;
    case UpgradeHeader::PtyToken:
      what = "pty token";
      break;
  }
  return CliError::other(fmt::format("invalid {} header: {}", what, kHeaderFault));
}

std::expected<HeaderPairs, CliError> websocket_routing_headers(const CliContext& context,
                                                               const ResolvedSandbox& sandbox) {
  HeaderPairs out;
  // Appends only a value that passed the check. Every later step first tests ok, so the first
  // failure stops the chain and the partly filled list is dropped.
  auto add = [&](std::string name, std::string value,
                 UpgradeHeader which) -> std::expected<void, CliError> {
    if (!support::is_valid_header_value(value)) return std::unexpected(invalid_header_error(which));
    out.emplace_back(std::move(name), std::move(value));
    return {};
  };
  const auto& credential = context.api_key ? context.api_key : context.personal_access_token;
  std::expected<void, CliError> ok;
  if (credential) ok = add("authorization", "Bearer " + *credential, UpgradeHeader::Bearer);
  if (ok && context.organization)
    ok = add("x-forwarded-organization-id", *context.organization, UpgradeHeader::Organization);
  if (ok && context.project)
    ok = add("x-forwarded-project-id", *context.project, UpgradeHeader::Project);
  // Exactly one of the two is sent: the sandbox ID header stands in only when there is no host
  // header.
  if (ok) {
    ok = sandbox.host_header
             ? add("host", *sandbox.host_header, UpgradeHeader::Host)
             : add("x-quillmarsh-sandbox-id", sandbox.sandbox_id, UpgradeHeader::SandboxId);
  }
  if (ok && sandbox.route_hint)
    ok = add("x-quillmarsh-route-hint", *sandbox.route_hint, UpgradeHeader::RouteHint);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::string pty_websocket_url(std::string_view proxy_url, std::string_view session_id,
                              std::string_view token) {
  std::string base = replace_all(std::string(proxy_url), "https://", "wss://");
  base = replace_all(std::move(base), "http://", "ws://");
  return fmt::format("{}/api/v1/pty/{}/ws?token={}", base, support::encode_path_segment(session_id),
                     token);
}

std::expected<std::string, CliError> pty_session_segment(std::string_view session_id) {
  return sbx::path_segment(session_id, "PTY session ID");
}

std::string pty_data_frame(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 1);
  out.push_back(static_cast<char>(PtyOpcode::Data));
  out.append(bytes);
  return out;
}

// Columns come before rows, each with its high byte first: 300 by 24 gives the bytes 01 01 2C 00
// 18.
std::string pty_resize_frame(std::uint16_t cols, std::uint16_t rows) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(PtyOpcode::Resize);
  out[1] = static_cast<char>(cols >> 8);
  out[2] = static_cast<char>(cols & 0xFF);
  out[3] = static_cast<char>(rows >> 8);
  out[4] = static_cast<char>(rows & 0xFF);
  return out;
}

std::string pty_ready_frame() {
  return std::string(1, static_cast<char>(PtyOpcode::Ready));
}

std::optional<std::int32_t> exit_status_from_close_reason(std::string_view reason) {
  if (!reason.starts_with("exit:")) return std::nullopt;
  std::string_view digits = reason.substr(5);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // All characters are checked before any is added up, so "exit:12a" is refused rather than read
  // as 12.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping here keeps a long digit string from overflowing the 64-bit sum. The bound is one
    // above the largest positive status because "-2147483648" is valid; the check after the sign
    // refuses a positive 2147483648.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::string> websocket_proxy(const CliContext& context,
                                           const support::WsRequest& request) {
  // A colon in the host marks an IPv6 literal; without brackets its colons would run into the
  // port.
  bool v6 = request.host.find(':') != std::string::npos;
  std::string url = fmt::format("{}://{}{}{}:{}/", request.tls ? "https" : "http", v6 ? "[" : "",
                                request.host, v6 ? "]" : "", request.port);
  return support::proxy_for_url(url, context.env ? context.env : support::process_env);
}

// Output is a view into message.data, so it must be used before the message is changed or
// destroyed. Anything unrecognised stays Kind::Ignore, the default.
PtyIncoming read_pty_message(const support::WsMessage& message) {
  using Kind = PtyIncoming::Kind;
  switch (message.kind) {
    case support::WsMessageKind::Binary: {
      const std::string& d = message.data;
      if (d.empty()) return {};
      if (d[0] == static_cast<char>(PtyOpcode::Data))
        return {Kind::Output, std::string_view(d).substr(1), std::nullopt};
      if (d[0] == static_cast<char>(PtyOpcode::Exit) && d.size() >= 5) {
        // Each byte goes through uint8_t first, since a signed char of FF would fill the upper
        // bits. After the opcode, 00 00 00 7F gives 127 and FF FF FF FF gives -1.
        std::uint32_t raw = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[1])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[2])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[3])) << 8) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(d[4]));
        return {Kind::Exit, {}, static_cast<std::int32_t>(raw)};
      }
      return {};
    }
    case support::WsMessageKind::Close:
      // A Close counts as an exit even when its reason holds no status.
      return {Kind::Exit, {}, exit_status_from_close_reason(message.data)};
    default:
      return {};
  }
}

}  // namespace qm::cli
