#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "qm_version.hpp"
#include "sdk/defaults.hpp"

// Built-in values that the program chooses for itself, kept in one place.
namespace qm::cli {

inline constexpr std::string_view kVersion = kProjectVersion;

// The hosted platform, used when no option, variable or settings file names another.
inline constexpr std::string_view kDefaultApiUrl = "https://api.quillmarsh.com";
inline constexpr std::string_view kDefaultCloudUrl = "https://console.quillmarsh.com";

// The hosted sandbox service, used when the API URL names no "api." host.
inline constexpr std::string_view kHostedSandboxBase = sdk::kDefaultSandboxProxyUrl;
// The sandbox documentation that `qm sbx create` points to.
inline constexpr std::string_view kSandboxDocsUrl = "https://docs.quillmarsh.com/sandboxes";

// How long `qm parse` serves a document from its cache before asking the service again.
inline constexpr std::chrono::seconds kParseCacheLifetime = std::chrono::days(7);

// The largest local inputs read whole, far above any real one, so that a device or a runaway
// file (`--env-file /dev/zero`) is an error rather than all of memory.
inline constexpr std::size_t kEnvFileLimit = std::size_t{1} << 20;          // --env-file
inline constexpr std::size_t kPublicKeyFileLimit = std::size_t{64} << 10;   // a PUBLIC_KEY file
inline constexpr std::size_t kInputFileLimit = std::size_t{1} << 20;        // cron --input-file
inline constexpr std::size_t kDockerfileLimit = std::size_t{1} << 20;       // a Dockerfile
inline constexpr std::size_t kDockerignoreLimit = std::size_t{1} << 20;     // a .dockerignore
inline constexpr std::size_t kParseDocumentLimit = std::size_t{512} << 20;  // `qm parse` FILE
inline constexpr std::size_t kSettingsFileLimit = std::size_t{1} << 20;     // settings, credentials
inline constexpr std::size_t kGitignoreLimit = std::size_t{1} << 20;      // .gitignore (`qm init`)
inline constexpr std::size_t kPythonSourceLimit = std::size_t{16} << 20;  // an app's module
inline constexpr std::size_t kParseCacheEntryLimit = std::size_t{512} << 20;  // `qm parse` cache
inline constexpr std::size_t kPtyTokenEntryLimit = std::size_t{64} << 10;     // a PTY token entry

// The most PTY tokens kept: past it the entries written longest ago are removed, so that a
// listing of many sessions neither fills the disk nor takes minutes.
inline constexpr std::size_t kPtyTokenCacheEntries = 512;

}  // namespace qm::cli
