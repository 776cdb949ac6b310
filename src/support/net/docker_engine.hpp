#pragma once

// A client of the Docker Engine API (ping, build, tag, push) over a Unix socket, or TCP in
// plain HTTP or, when TLS was asked for, in TLS only.
//
// The API version is agreed by the ping: the lower of the newest version we speak and the
// engine's own, so older engines are served. The time-out bounds connecting and the wait for
// the response head only; builds and pushes then stream for as long as they take. The build
// and push replies are streams of JSON messages, handed over one by one as they arrive.
// Registry credentials travel base64url-encoded in headers and never appear in error texts.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/env.hpp"
#include "support/error.hpp"

namespace qm::support {

// The client's error: a display text, and for transport failures the underlying cause.
struct DockerError {
  std::string message;
  std::shared_ptr<const Cause> cause;

  std::string text() const { return message; }
  std::string debug() const;
  std::shared_ptr<const Cause> source() const { return cause; }
};

// "Docker stream error: {}" with the engine's message.
DockerError docker_stream_error(std::string_view message);

inline constexpr std::string_view kDockerApiVersion = "1.52";

// The longest stream message (one line) taken from the engine; more is an error, so that a
// stream without line breaks cannot exhaust memory. A line's values are charged as a reply's
// are (JsonParseOptions): however it is shaped, it takes a bounded multiple of its size.
inline constexpr std::size_t kDockerMaxStreamLine = std::size_t(16) << 20;

// TLS to an engine reached over TCP: its certificate is checked against `ca_pem` and its
// address, and the client certificate and key are shown when given. The PEM texts are those
// read and checked when the options were made: the connection never opens the files again.
struct DockerTls {
  std::string ca_pem;
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;  // a secret: never shown
};

struct DockerOptions {
  std::chrono::milliseconds head_timeout{120'000};
  std::optional<DockerTls> tls;  // none: plain HTTP over TCP
};

// TLS as the Docker CLI takes it from the environment: asked for when DOCKER_TLS_VERIFY or
// DOCKER_TLS is set and not empty (the engine is checked either way), with ca.pem, cert.pem and
// key.pem in DOCKER_CERT_PATH, else in the Docker configuration directory (DOCKER_CONFIG, else
// ~/.docker). As with the Docker CLI, the files are read whatever DOCKER_HOST names, a Unix
// socket included, though only TCP then speaks TLS. ca.pem must be there; cert.pem and key.pem
// are used when both are. Each is read through the one file reader (a regular file of at most
// kDockerTlsFileLimit), so that a device or a FIFO cannot stall the run and the bytes checked
// are the bytes used. Fails, naming the file, when TLS was asked for and cannot be set up: the
// caller must then not fall back to plain HTTP.
inline constexpr std::size_t kDockerTlsFileLimit = std::size_t{1} << 20;
[[nodiscard]] std::expected<std::optional<DockerTls>, DockerError> docker_tls_from_env(
    const EnvLookup& env);

// Base64 with the URL-safe alphabet, padded (RFC 4648 section 5), as the Engine API reads
// its registry headers.
std::string base64url_encode(std::string_view bytes);

// The lower of two "major.minor" versions; an unreadable engine version leaves ours.
std::string lower_api_version(std::string_view ours, std::string_view engine);

// Called for each stream message; returning false stops reading (the caller keeps why).
using DockerMessageSink = std::function<bool(const nlohmann::json& message)>;

class DockerEngine {
 public:
  // From the DOCKER_HOST value (unset or empty: the default socket): "unix://PATH" (the socket
  // must exist), "tcp://ADDR" or "http://ADDR". With `options.tls`, a TCP address is spoken to
  // in TLS only (a Unix socket never leaves the machine and stays plain). An address without a
  // port gets the engine's own: 2376 with TLS, 2375 without; a port outside 1 to 65535 is
  // refused. No request is made.
  [[nodiscard]] static std::expected<DockerEngine, DockerError> connect(
      std::optional<std::string> docker_host, DockerOptions options = {});

  // GET /_ping; agrees the API version.
  [[nodiscard]] std::expected<void, DockerError> ping();
  const std::string& api_version() const { return version_; }

  // POST /build with a (compressed) tar context; `registry_config` maps registry names to
  // credentials and is sent as X-Registry-Config when given.
  [[nodiscard]] std::expected<void, DockerError> build(
      std::string_view reference, std::string context,
      const std::optional<nlohmann::json>& registry_config, const DockerMessageSink& sink);

  // POST /images/{source}/tag?repo=&tag=
  [[nodiscard]] std::expected<void, DockerError> tag(std::string_view source, std::string_view repo,
                                                     std::string_view tag);

  // POST /images/{repository}/push?tag=; X-Registry-Auth always carries `auth` (an empty
  // object when there are no credentials), since engines refuse a push without it.
  [[nodiscard]] std::expected<void, DockerError> push(std::string_view repository,
                                                      std::string_view tag,
                                                      const nlohmann::json& auth,
                                                      const DockerMessageSink& sink);

  struct Transport;

 private:
  explicit DockerEngine(std::shared_ptr<Transport> t) : transport_(std::move(t)) {}
  std::shared_ptr<Transport> transport_;
  std::string version_{kDockerApiVersion};
};

}  // namespace qm::support
