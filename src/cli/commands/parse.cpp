/*
 * Turns a local file or a web address into markdown through the document service, with a local
 * cache in front of it. run_parse derives a cache key from the account, the source and the pages,
 * and prints a hit without contacting the service for a parse. Otherwise it uploads a local file,
 * requests the parse, waits for the result, stores it and prints it. The descriptor helpers serve
 * upload_name alone, which picks a name for input that arrives through a pipe or standard input.
 */
#include "cli/commands/parse.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "cli/cache.hpp"
#include "cli/defaults.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/http_client.hpp"
#include "cli/settings.hpp"
#include "sdk/documents.hpp"
#include "support/crypto.hpp"
#include "support/fs/read_file.hpp"

namespace qm::cli {

using namespace grammar;

Command parse_command() {
  Command c("parse");
  c.group(ArgGroup{"Parse", {"path_or_url", "pages", "ignore_cache"}})
      .arg(Arg("path_or_url")
               .value_name("PATH_OR_URL")
               .required()
               .help("Local file path or HTTP/HTTPS URL"))
      .arg(option("pages", "pages", 'p',
                  "Pages to parse, e.g. '1', '1-5', or '1,2,10'. Default: all pages"))
      .arg(flag("ignore_cache", "ignore-cache", 'I',
                "Ignore local cache and re-parse the document"));
  return c.about("Parse a document and print markdown");
}

std::expected<ParseOptions, std::string> read_parse(Matches& matches) {
  Reader r(matches);
  ParseOptions v{.path_or_url = r.required("path_or_url"),
                 .pages = r.optional("pages"),
                 .ignore_cache = r.flag("ignore_cache")};
  return r.finish(std::move(v));
}

namespace {

CliError document_error(sdk::DocumentError error) {
  if (auto* t = std::get_if<sdk::DocumentError::Transport>(&error.value)) {
    return CliError(std::move(t->error));
  }
  // Whatever is not Transport must be Failed here: std::get throws on any other alternative.
  return CliError::usage(std::move(std::get<sdk::DocumentError::Failed>(error.value).message));
}

}  // namespace

bool is_web_address(std::string_view path_or_url) {
  return path_or_url.starts_with("http://") || path_or_url.starts_with("https://");
}

namespace {

// A process's descriptor folder as realpath(3) names it: /proc/{pid}/fd or
// /proc/{pid}/task/{tid}/fd.
bool is_descriptor_folder(std::string_view resolved) {
  // Takes the leading digits off rest and fails if there are none: "42/fd" leaves "/fd", while
  // "self/fd" is refused.
  const auto number = [&](std::string_view& rest) {
    const auto digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || rest.empty()) return false;
    rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
    return true;
  };
  std::string_view rest = resolved;
  if (!rest.starts_with("/proc/")) return false;
  // Both "/proc/" and "/task/" are six characters long. "/proc/41/task/42/fd" shrinks to
  // "41/task/42/fd", "/task/42/fd", "42/fd" and at last "/fd".
  rest.remove_prefix(6);
  if (!number(rest)) return false;
  if (rest.starts_with("/task/")) {
    rest.remove_prefix(6);
    if (!number(rest)) return false;
  }
  return rest == "/fd";
}

// The descriptor that `path` reaches through /proc (/dev/fd/N, /proc/self/fd/N, or one of
// /dev's links to one such as /dev/stdin), if it does.
std::optional<int> descriptor_of(std::string path) {
  // The path itself, then where it leads when it is a link (one step is all /dev's need).
  for (int step = 0; step < 2; ++step) {
    const auto slash = path.rfind('/');
    // The folder keeps its slash, so "/x" gives "/" and a link target can be appended to it
    // directly. A bare name lies in the current directory.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    // Only the folder is resolved. Resolving the whole path would follow the descriptor's link to
    // what is open behind it and lose the number.
    if (::realpath(folder.c_str(), resolved) == nullptr) return std::nullopt;
    // At most nine digits, so the largest value, 999999999, fits an int and stoi cannot overflow.
    if (!last.empty() && last.size() < 10 && last.find_first_not_of("0123456789") == last.npos) {
      if (is_descriptor_folder(resolved)) return std::stoi(last);
      return std::nullopt;
    }
    // A link of anyone else's (report.pdf -> /dev/fd/3) has a name its maker chose.
    if (std::string_view(resolved) != "/dev") return std::nullopt;
    char target[PATH_MAX];
    // readlink writes no terminator and returns the length, or -1 when the path is not a link;
    // hence the view built from n.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    const std::string_view to(target, static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder. /dev/stdin leading to /proc/self/fd/0
    // is taken whole, and the second step then finds descriptor 0.
    path = to.starts_with('/') || slash == std::string::npos ? std::string(to)
                                                             : folder + std::string(to);
  }
  return std::nullopt;
}

}  // namespace

std::string upload_name(std::string_view path) {
  if (auto fd = descriptor_of(std::string(path))) return *fd == 0 ? "stdin" : "document";
  auto slash = path.rfind('/');
  // A path that ends in a slash, such as "docs/", leaves an empty name and becomes "document".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("document") : std::string(name);
}

std::string parse_cache_scope(const CliContext& context) {
  // Each part is counted off by its length, so no two accounts give one text.
  auto part = [](const std::optional<std::string>& p) {
    // "acme" gives "4:acme|", an empty text gives "0:|" and an absent one "-|", so absent and
    // empty stay apart.
    return p ? fmt::format("{}:{}|", p->size(), *p) : std::string("-|");
  };
  // The API key takes precedence over the token, and the prefix keeps a key and a token with the
  // same text from sharing entries.
  std::string account = context.api_key ? "key|" + part(context.api_key)
                                        : "token|" + part(context.personal_access_token);
  account += part(context.organization) + part(context.project);
  // The credential enters the scope only as part of a digest, not as readable text.
  return fmt::format("api:{}|account:{}", context.api_url, support::sha256_hex(account));
}

std::string parse_cache_key(std::string_view scope, std::string_view source_key,
                            const std::optional<std::string>& pages) {
  return fmt::format("{}|{}|pages:{}", scope, source_key,
                     pages ? trim_white_space(*pages) : std::string_view("all"));
}

Outcome run_parse(CliContext& context, const ParseOptions& options, const Io& io) {
  auto client = api_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string base = sdk::document_service_base(context.api_url);
  std::optional<std::string> page_range;
  if (options.pages) {
    std::string_view trimmed = trim_white_space(*options.pages);
    // Pages of nothing but white space leave the range unset, as if the option had not been given.
    if (!trimmed.empty()) page_range = std::string(trimmed);
  }

  const bool web = is_web_address(options.path_or_url);
  std::shared_ptr<const std::string> content;
  std::string source_key;
  if (web) {
    // A web source is keyed by its address, not its content, so a page that changes is still
    // served from the cache while its entry lasts.
    source_key = "url:" + options.path_or_url;
  } else {
    // Named by the user, so a pipe (`<(...)`, /dev/stdin) is read too.
    auto data = support::read_file(options.path_or_url, kParseDocumentLimit, {.pipes = true});
    if (!data) {
      if (support::is_absent(data.error()))
        return std::unexpected(
            CliError::usage(fmt::format("File not found: {}", options.path_or_url)));
      // Anything else is said as it is, with the path: a folder, a device, a kernel file, one
      // past the limit, or the system's error.
      return std::unexpected(CliError(support::read_failure(options.path_or_url, data.error())));
    }
    // One buffer serves both the digest and the upload.
    content = std::make_shared<const std::string>(std::move(*data));
    // A file is keyed by its content: an edit gives a new key, while a renamed or moved copy finds
    // the same entry.
    source_key = "file:" + support::sha256_hex(*content);
  }
  const std::string key = parse_cache_key(parse_cache_scope(context), source_key, options.pages);
  const auto dir = cache_dir("parse", context.env);
  if (!dir) {
    io.note("Warning: cannot determine the home directory; set HOME. The result is not cached.\n");
  } else if (!options.ignore_cache) {
    // ignore_cache skips only this lookup; the fresh result is still written below and serves
    // later runs.
    if (auto hit = cache_read(*dir, key, kParseCacheEntryLimit, kParseCacheLifetime))
      return io.print(*hit + "\n");
  }

  // Starts out as the web address; for a local file it is replaced by the id the upload returns.
  sdk::ParseSource source{sdk::ParseSource::FileUrl{options.path_or_url}};
  if (!web) {
    const std::string name = upload_name(options.path_or_url);
    io.note(fmt::format("Uploading {}...\n", name));
    auto file_id = sdk::upload_document(*client, base, name, content);
    if (!file_id) return std::unexpected(document_error(std::move(file_id.error())));
    source = sdk::ParseSource{sdk::ParseSource::FileId{std::move(*file_id)}};
  }
  io.note("Parsing...\n");
  auto parse_id = sdk::request_parse(*client, base, source, page_range);
  if (!parse_id) return std::unexpected(document_error(std::move(parse_id.error())));
  auto markdown = sdk::await_parse_result(*client, base, *parse_id);
  if (!markdown) return std::unexpected(document_error(std::move(markdown.error())));
  // Reached only when every step has succeeded, so a failed parse is never cached.
  if (dir) cache_write(*dir, key, *markdown);
  return io.print(*markdown + "\n");
}

}  // namespace qm::cli
