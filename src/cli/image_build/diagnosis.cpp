/*
 * Looks for the cause of a failed build and adds advice to its error. The failure's own text, the
 * signals gathered during the build and two commands run in the builder sandbox supply the
 * evidence; pure text checks turn it into hint lines, and the failure is wrapped only if there is
 * at least one. The commands need a live builder, so the pipeline calls this before it removes the
 * sandbox.
 */
#include "cli/image_build/diagnosis.hpp"

#include <fmt/format.h>

#include "cli/image_build/builder_spec.hpp"
#include "cli/image_build/runner.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::sbx::image {

using support::is_white_space;

// Lowercasing first lets "ENOSPC" and "No space left on device" both match, so the words searched
// for must stay in lower case.
bool mentions_out_of_disk(std::string_view text) {
  std::string lower = support::ascii::lower(text);
  return lower.find("enospc") != std::string::npos || lower.find("no space") != std::string::npos;
}

std::optional<std::uint8_t> df_use_percent(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    std::size_t j = i;
    char32_t c = support::decode_utf8(line, j);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = j;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  // Runs of white space count as one separator, so "/dev/vda1 100 96 4 96% /" gives "96%" as its
  // fifth field and the result 96. The header line of df has no digits there and yields nothing.
  if (fields.size() < 5) return std::nullopt;
  std::string_view f = fields[4];
  if (f.size() < 2 || f.back() != '%') return std::nullopt;
  f.remove_suffix(1);
  if (f.starts_with('+')) f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits can neither overflow the sum nor be cut
    // short by the cast below.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::string diagnosis_hints(const std::optional<std::string>& dmesg,
                            const std::optional<std::string>& df, std::string_view failure_text,
                            const BuildSignals& signals) {
  bool memory = false;
  if (dmesg) {
    std::string lower = support::ascii::lower(*dmesg);
    for (std::string_view w : {"out of memory", "oom-kill", "killed process"}) {
      memory = memory || lower.find(w) != std::string::npos;
    }
  }
  std::optional<unsigned> largest;
  if (df) {
    std::string_view rest = *df;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      // The fullest file system decides; lines without a percentage are skipped.
      if (auto p = df_use_percent(line); p && (!largest || *p > *largest)) largest = *p;
    }
  }
  // One sign is enough: 95% use counts and 94% does not, but an error text or output line that
  // speaks of a full disk counts even when df gave nothing.
  bool disk =
      (largest && *largest >= 95) || mentions_out_of_disk(failure_text) || signals.out_of_disk_seen;
  std::string hints;
  if (memory) hints += kMemoryHint;
  if (disk) {
    if (!hints.empty()) hints += '\n';
    hints += kDiskHint;
  }
  return hints;
}

SandboxImageError diagnose_build_failure(SandboxImageError failure,
                                         const sdk::SandboxProxyClient& client,
                                         const BuildSignals& signals) {
  const std::string text = failure.text();
  auto dmesg = run_shell_command(client, "dmesg 2>/dev/null || true");
  auto df = run_shell_command(
      client, fmt::format("for path in '{}' /var/lib/docker /; do if [ -e \"$path\" ]; then df -P "
                          "\"$path\"; fi; done 2>/dev/null || true",
                          kBuildDir));
  std::string hints = diagnosis_hints(dmesg, df, text, signals);
  if (hints.empty()) return failure;
  return SandboxImageError::with_diagnostics(std::move(failure), std::move(hints));
}

}  // namespace qm::cli::sbx::image
