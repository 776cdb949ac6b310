/*
 * Turns the reply to a sandbox copy into an output line or an error text, and a timeout in seconds
 * into milliseconds. copy_outcome goes by the HTTP status first, then by whether the body could be
 * decoded, then by the copies listed. A 2xx status alone is not success: there must be at least
 * one copy, and each must be running.
 */
#include "cli/commands/sbx/shared/copy_summary.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "support/net/http.hpp"
#include "support/text/text.hpp"

namespace qm::cli::sbx {

namespace {

std::string summary(const sdk::CopiedSandbox& c) {
  std::string suffix;
  // The termination reason wins when both are present; with neither, the text ends after the
  // status, as in "a1 (pending)".
  if (c.termination_reason)
    suffix = ": " + *c.termination_reason;
  else if (c.reason)
    suffix = ": " + *c.reason;
  return fmt::format("{} ({}){}", c.sandbox_id, c.status, suffix);
}

}  // namespace

std::string format_copied_sandboxes(std::span<const sdk::CopiedSandbox> copies) {
  std::string out;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (i) out += ", ";
    out += summary(copies[i]);
  }
  return out;
}

std::expected<std::string, std::string> copy_outcome(
    std::string_view identifier, std::uint16_t status, std::string_view status_text,
    const std::expected<sdk::CopySandboxResponse, support::JsonError>& decoded,
    std::string_view body, bool terminal) {
  if (status >= 200 && status <= 299) {
    if (!decoded)
      return std::unexpected(fmt::format("failed to parse sandbox copy response: {}; body: {}",
                                         decoded.error().text(), body));
    if (decoded->sandboxes.empty())
      return std::unexpected(fmt::format("copy endpoint returned no copied sandboxes for source {}",
                                         decoded->source_sandbox_id));
    // One copy that is not running fails the whole outcome. With "a1" running and "b2" pending,
    // the error names only "b2 (pending)".
    std::vector<sdk::CopiedSandbox> idle;
    for (const auto& c : decoded->sandboxes)
      if (c.status != "running") idle.push_back(c);
    if (!idle.empty())
      return std::unexpected(
          fmt::format("copy endpoint returned non-running sandboxes for source {}: {}",
                      decoded->source_sandbox_id, format_copied_sandboxes(idle)));
    std::string ids;
    for (std::size_t i = 0; i < decoded->sandboxes.size(); ++i) {
      if (i) ids += ", ";
      ids += support::field_for_terminal(decoded->sandboxes[i].sandbox_id, terminal);
    }
    return fmt::format("Created sandboxes: {}\n", ids);
  }
  // A failed request may still carry a decodable list of copies, which is then summarised;
  // otherwise the raw body is the detail.
  std::string detail;
  if (!decoded)
    detail = std::string(body);
  else if (decoded->sandboxes.empty())
    detail = fmt::format("source {} returned no copied sandboxes", decoded->source_sandbox_id);
  else
    detail = fmt::format("source {}: {}", decoded->source_sandbox_id,
                         format_copied_sandboxes(decoded->sandboxes));
  return std::unexpected(fmt::format("failed to copy sandbox {} (HTTP {}): {}", identifier,
                                     status_text, support::error_body_text(detail)));
}

std::expected<std::uint64_t, std::string> copy_timeout_ms(double seconds) {
  // The finiteness test turns away NaN and both infinities, so the arithmetic below works on an
  // ordinary positive number.
  if (!std::isfinite(seconds) || !(seconds > 0))
    return std::unexpected("`--timeout` must be greater than 0.");
  double ms = seconds * 1000.0;
  constexpr double kLimit = 18446744073709551616.0;  // 2^64, the double nearest u64 max
  if (ms > kLimit) return std::unexpected("`--timeout` is too large.");
  // Rounding up keeps a tiny timeout from becoming 0: 0.0001 seconds is 0.1 ms and gives 1.
  double up = std::ceil(ms);
  // Exactly 2^64 passes the test above but does not fit the integer type, and converting it would
  // be undefined, so the largest value is returned instead.
  if (up >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

}  // namespace qm::cli::sbx
