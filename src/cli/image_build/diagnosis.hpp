#pragma once

// Failure diagnosis: after a failed build run the builder sandbox is asked for signs of an
// out-of-memory kill (the kernel log) and of a full disk (df), and the failure gains one
// hint line per cause telling which option to raise.

#include <cstdint>
#include <optional>
#include <string_view>

#include "cli/image_build/error.hpp"
#include "sdk/sandbox_proxy.hpp"

namespace qm::cli::sbx::image {

struct BuildSignals {
  bool out_of_disk_seen = false;  // a builder output line mentioned a full disk
};

inline constexpr std::string_view kMemoryHint =
    "The builder sandbox ran out of memory. Retry with a larger `memory_mb` / `memoryMb` / "
    "`--memory` value.";
inline constexpr std::string_view kDiskHint =
    "The builder sandbox ran out of disk space. Retry with a larger `builder_disk_mb` / "
    "`builderDiskMb` / `--builder_disk_mb` value.";

bool mentions_out_of_disk(std::string_view text);
// The use percentage of one line of "df -P" output (its fifth field), 0 to 255.
std::optional<std::uint8_t> df_use_percent(std::string_view line);

// The hint lines for the evidence, joined with "\n"; empty when there is no sign.
std::string diagnosis_hints(const std::optional<std::string>& dmesg,
                            const std::optional<std::string>& df, std::string_view failure_text,
                            const BuildSignals& signals);

// Never fails: the failure itself, or it wrapped with hints.
SandboxImageError diagnose_build_failure(SandboxImageError failure,
                                         const sdk::SandboxProxyClient& client,
                                         const BuildSignals& signals);

}  // namespace qm::cli::sbx::image
