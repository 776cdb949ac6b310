/*
 * Copies one file between the local side and a sandbox through the sandbox's files endpoint.
 * run_cp picks the direction by which argument has the identifier:/path form, and exactly one must
 * have it. An upload opens the local file, resolves the sandbox and sends the file as the body of
 * a PUT; a download sends a GET and streams the reply into a writer that is committed at the end.
 * Both finish with a line giving source, target and byte count.
 */
#include "cli/commands/sbx/cp.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "cli/commands/sbx/shared/sandbox.hpp"
#include "cli/commands/sbx/shared/values.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/file_body.hpp"
#include "support/fs/read_file.hpp"
#include "support/text/percent.hpp"

namespace qm::cli::sbx {

using namespace grammar;

Command cp_command() {
  return leaf("cp", "Copy files between local and sandbox", "Cp",
              {
                  required_positional("src", "Source path (identifier:/path or local path)"),
                  required_positional("dest", "Destination path (identifier:/path or local path)"),
              });
}

std::expected<CpOptions, std::string> read_cp(Matches& matches) {
  Reader r(matches);
  CpOptions v{
      .src = r.required("src"),
      .dest = r.required("dest"),
  };
  return r.finish(std::move(v));
}

namespace {

namespace fs = std::filesystem;

// The remote path is encoded as the files endpoint takes it: every byte but A-Z a-z 0-9 - . _ ~.
sdk::RequestBuilder file_request(const ResolvedSandbox& sandbox, std::string method,
                                 std::string_view remote_path) {
  // Slashes are encoded too, so /tmp/x is sent as path=%2Ftmp%2Fx.
  return sdk::sandbox_proxy_request(
      sandbox, std::move(method),
      "/api/v1/files?path=" + support::encode_query_component(remote_path));
}

Outcome upload(CliContext& context, const CpOptions& options, std::string_view identifier,
               std::string_view remote_path, const Io& io) {
  // Opened before the sandbox is resolved, so a bad local path is reported without contacting it.
  auto body = support::file_upload_body(options.src);
  if (!body) {
    if (support::is_absent(body.error()))
      return std::unexpected(CliError::usage(fmt::format("Local file not found: {}", options.src)));
    // A folder, a FIFO, a device, a kernel file or a file we may not read: said as it is.
    return std::unexpected(CliError(support::read_failure(options.src, body.error())));
  }
  // Read before the body is moved into the request below; this relies on file_upload_body having
  // set the length.
  const std::uint64_t size = *body->length;

  auto sandbox = resolve_sandbox(context, identifier);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto request = file_request(*sandbox, "PUT", remote_path);
  request.body(std::move(*body));
  auto response = send_to_sandbox(*client, std::move(request), *sandbox, "failed to upload file");
  if (!response) return std::unexpected(std::move(response.error()));
  return io.print(fmt::format("{} -> {} ({} bytes)\n", options.src, options.dest, size));
}

// The last component of a remote path as a file name: trailing "/" and "." components do
// not count, and a path that is empty, is "/" or ends with ".." has none ("file").
std::string remote_file_name(std::string_view p) {
  // Each round strips one trailing piece: /data/logs/./ becomes /data/logs/. and then /data/logs,
  // so the name is logs. The root / becomes empty and gives "file".
  for (;;) {
    if (p.ends_with('/'))
      p.remove_suffix(1);
    else if (p.ends_with("/."))
      p.remove_suffix(2);
    else if (p == ".")
      p = {};
    else
      break;
  }
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "..") return "file";
  return std::string(last);
}

// Streams a reply body into `file`; on any failure its target stays as it was.
std::expected<std::uint64_t, CliError> receive_into(support::Response& response,
                                                    support::StreamingFileWriter& file) {
  std::uint64_t written = 0;
  std::optional<support::IoError> write_error;
  // Returning false stops the read. The write error is kept aside because the callback can hand
  // back only a bool.
  auto read = response.read_each([&](std::string_view piece) {
    if (auto w = file.write(piece); !w) {
      write_error = std::move(w.error());
      return false;
    }
    written += piece.size();
    return true;
  });
  // Checked before the read result, since a stopped read may report a failure of its own that
  // would hide the cause.
  if (write_error) return std::unexpected(CliError(std::move(*write_error)));
  if (!read) return std::unexpected(CliError(std::move(read.error())));
  // Commit comes last, after the whole body has arrived, so a broken transfer does not reach the
  // target.
  if (auto c = file.commit(); !c) return std::unexpected(CliError(std::move(c.error())));
  return written;
}

Outcome download(CliContext& context, const CpOptions& options, std::string_view identifier,
                 std::string_view remote_path, const Io& io) {
  auto sandbox = resolve_sandbox(context, identifier);
  if (!sandbox) return std::unexpected(std::move(sandbox.error()));
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  // A refused request returns before the writer is opened, so it leaves the local side untouched.
  auto response = send_to_sandbox(*client, file_request(*sandbox, "GET", remote_path), *sandbox,
                                  "failed to download file",
                                  support::Request::kLargeReceiveBuffer);  // large files
  if (!response) return std::unexpected(std::move(response.error()));

  std::string target = options.dest;
  std::error_code ec;
  // The error_code overload does not throw on a file-system error: a missing destination is simply
  // no directory and is used as the file path. For a folder out and the remote path
  // /var/log/app.txt the target is out/app.txt.
  if (fs::is_directory(fs::path(options.dest), ec)) {
    if (!target.ends_with('/')) target += '/';
    target += remote_file_name(remote_path);
  }
  auto file = support::StreamingFileWriter::open(target);
  if (!file) return std::unexpected(CliError(std::move(file.error())));
  auto written = receive_into(*response, *file);
  if (!written) return std::unexpected(std::move(written.error()));
  // Names the final target, which differs from options.dest when that is a folder.
  const std::string line = fmt::format("{} -> {} ({} bytes)\n", options.src, target, *written);
  // Standard output holds the data itself; the line would only corrupt it.
  if (file->writes_standard_output()) {
    io.note(line);
    return {};
  }
  return io.print(line);
}

}  // namespace

Outcome run_cp(CliContext& context, const CpOptions& options, const Io& io) {
  const auto src = parse_sandbox_path(options.src);
  const auto dest = parse_sandbox_path(options.dest);
  if (src.identifier && dest.identifier)
    return std::unexpected(
        CliError::usage("Cannot copy between two sandboxes. One side must be local."));
  // Past the check above at most one side has an identifier, so the order of these two tests does
  // not matter.
  if (src.identifier) return download(context, options, *src.identifier, src.path, io);
  if (dest.identifier) return upload(context, options, *dest.identifier, dest.path, io);
  return std::unexpected(
      CliError::usage("One of src or dest must be a sandbox path (identifier:/path)."));
}

}  // namespace qm::cli::sbx
