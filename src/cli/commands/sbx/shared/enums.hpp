#pragma once

// Value enums of the `qm sbx` options: closed value sets, matched exactly and listed in help
// and in errors in the order below.

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace qm::cli::sbx {

// `qm sbx create --gpu-model`.
enum class GpuModel { A10 };
// `qm sbx exec --restart`; the wire spelling differs (see restart_policy_wire_text).
enum class RestartPolicyArg { Never, OnFailure, Always };
// `qm sbx logs --level`, in severity order.
enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal };
// `qm sbx checkpoint --checkpoint-type`.
enum class CheckpointType { Memory, Filesystem };

// The command-line spellings, in member order.
inline constexpr std::array<std::string_view, 1> kGpuModelValues{"A10"};
inline constexpr std::array<std::string_view, 3> kRestartPolicyValues{"never", "on-failure",
                                                                      "always"};
inline constexpr std::array<std::string_view, 6> kLogLevelValues{"trace", "debug", "info",
                                                                 "warn",  "error", "fatal"};
inline constexpr std::array<std::string_view, 2> kCheckpointTypeValues{"memory", "filesystem"};

template <typename E>
struct ValueEnum;
template <>
struct ValueEnum<GpuModel> {
  static constexpr std::span<const std::string_view> values{kGpuModelValues};
};
template <>
struct ValueEnum<RestartPolicyArg> {
  static constexpr std::span<const std::string_view> values{kRestartPolicyValues};
};
template <>
struct ValueEnum<LogLevel> {
  static constexpr std::span<const std::string_view> values{kLogLevelValues};
};
template <>
struct ValueEnum<CheckpointType> {
  static constexpr std::span<const std::string_view> values{kCheckpointTypeValues};
};

// The command-line text of a member.
template <typename E>
constexpr std::string_view value_text(E e) {
  return ValueEnum<E>::values[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match against the spellings; nothing else is accepted.
template <typename E>
constexpr std::optional<E> match_value(std::string_view text) {
  const auto values = ValueEnum<E>::values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// What the platform API expects for a restart policy ("on_failure", not "on-failure").
std::string_view restart_policy_wire_text(RestartPolicyArg policy);

}  // namespace qm::cli::sbx
