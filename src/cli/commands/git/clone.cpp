/*
 * Resolves the REPO argument to a name, mints a credential for that repository and hands both to
 * the fast clone, then prints a summary. Only the name is taken from a URL argument: the remote is
 * always built from the context's project. The project, the name and the cache directory are
 * settled before a credential is requested. The small string functions do no I/O.
 */
#include "cli/commands/git/clone.hpp"

#include <fmt/format.h>

#include "cli/commands/git/common.hpp"
#include "cli/fastclone/cache.hpp"
#include "cli/grammar_builders.hpp"
#include "cli/sdk_error_map.hpp"
#include "cli/value_parsers.hpp"
#include "sdk/artifact_storage/credentials.hpp"
#include "support/net/url.hpp"
#include "support/term/spinner.hpp"

namespace qm::cli::git {

using namespace grammar;
using support::args::ValueParser;

// The two paths are parsed as OS strings, while the cache size goes through `parse_cache_size` and
// arrives as a number of bytes. The reader must ask for that value as `std::uint64_t`, the type
// declared here.
Command clone_command() {
  return leaf(
      "clone",
      "Fast-clone a repo: install trusted pack artifacts directly, then leave a normal Git "
      "checkout",
      "Clone",
      {repo_arg(),
       std::move(positional("dest", "Destination directory (default: derived from the repo name)")
                     .value_name("DEST")
                     .value_parser(ValueParser::os_string())),
       std::move(option("cache_dir", "cache-dir",
                        "Pack/idx/blob artifact cache directory (default: platform cache dir)")
                     .value_parser(ValueParser::os_string())),
       std::move(option("cache_max_bytes", "cache-max-bytes",
                        "Prune old cached artifacts after clone; accepts K/M/G/T suffixes")
                     .value_parser(ValueParser::custom<std::uint64_t>(parse_cache_size))),
       flag("no_checkout", "no-checkout",
            "Install objects/refs without checking out the worktree")});
}

std::expected<CloneOptions, std::string> read_clone(Matches& matches) {
  Reader r(matches);
  CloneOptions v{.repo = r.required("repo"),
                 .dest = r.optional("dest"),
                 .cache_dir = r.optional("cache_dir"),
                 .cache_max_bytes = r.optional<std::uint64_t>("cache_max_bytes"),
                 .no_checkout = r.flag("no_checkout")};
  return r.finish(std::move(v));
}

std::string clone_repo_name(std::string_view repo) {
  auto url = support::parse_url(repo);
  // The `!url` test comes first because the later ones dereference it. Anything that is not an
  // http(s) URL is taken as a plain name.
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->has_opaque_path)
    return std::string(repo);
  for (auto it = url->path_segments.rbegin(); it != url->path_segments.rend(); ++it) {
    if (it->empty()) continue;
    std::string name = *it;
    // A segment that is exactly ".git" becomes empty; `run_clone` then refuses it through
    // `check_name`.
    if (name.size() >= 4 && name.ends_with(".git")) name.resize(name.size() - 4);
    return name;
  }
  return std::string(repo);
}

std::string default_clone_dest(std::string_view remote_url) {
  auto url = support::parse_url(remote_url);
  std::string part;
  // Unlike `clone_repo_name`, only the very last segment is looked at, so a URL ending in a slash
  // gives "repo". An unparsable URL leaves `part` empty and ends the same way.
  if (url && !url->has_opaque_path && !url->path_segments.empty()) part = url->path_segments.back();
  if (part.size() > 3 && part.ends_with(".git")) part.resize(part.size() - 4);
  // A name that reduces to nothing, or to a path step, must not become the destination.
  if (part.empty() || part == "." || part == "..") return "repo";
  return part;
}

std::string clone_summary(std::string_view name, const fastclone::FastCloneOutcome& o) {
  // Bytes are divided by 1024 * 1024 and shown with two decimals: 1572864 gives "1.50".
  auto mib = [](std::uint64_t bytes) {
    return fmt::format("{:.2f}", static_cast<double>(bytes) / 1048576.0);
  };
  auto line = fmt::format(
      "cloned {} installed {} pack(s), {} loose blob(s), downloaded {} MiB, reused {} MiB", name,
      o.packs, o.loose_blobs, mib(o.downloaded_bytes), mib(o.reused_bytes));
  // The pruning part depends on the file count, not the bytes, so it also appears when the pruned
  // files were all empty.
  if (o.pruned_files != 0)
    line += fmt::format(", pruned {} MiB/{} file(s)", mib(o.pruned_bytes), o.pruned_files);
  return line + "\n";
}

Outcome run_clone(CliContext& context, const CloneOptions& options, const Io& io) {
  auto name = clone_repo_name(options.repo);
  auto project = require_project(context);
  if (!project) return std::unexpected(std::move(project.error()));
  // The check applies to the reduced name, not to the argument as typed, since the name is what
  // goes into the remote URL and the credential request.
  if (auto ok = check_name("repo", name); !ok) return std::unexpected(ok.error());
  std::filesystem::path cache_dir;
  if (options.cache_dir) {
    // An empty folder name would put the cache into the working folder.
    if (options.cache_dir->empty())
      return std::unexpected(CliError::usage("--cache-dir must not be empty"));
    cache_dir = *options.cache_dir;
  } else if (auto found = fastclone::default_cache_dir(context.env)) {
    cache_dir = std::move(*found);
  } else {
    // `found` is still in scope in this branch and holds the error of the default lookup.
    return std::unexpected(std::move(found.error()));
  }
  auto client = git_service_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  auto remote_url = sdk::git_remote_url(*client, *project, name);

  // The spinner covers only the credential request; an early return on failure ends it through its
  // destructor.
  auto spinner = fastclone::start_progress(io, fmt::format("minting git credential for {}", name),
                                           support::spinner_style);
  auto credential = sdk::mint_git_credential(*client, name);
  if (!credential) return std::unexpected(map_git_sdk_error(std::move(credential.error())));
  spinner.reset();  // the clone draws its own progress

  fastclone::FastCloneOptions clone;
  clone.cache_max_bytes = options.cache_max_bytes;
  clone.repo_url = remote_url;
  // A given destination is used unchanged; the default comes from the remote URL and is a single
  // relative folder name.
  clone.dest = options.dest ? std::filesystem::path(*options.dest)
                            : std::filesystem::path(default_clone_dest(remote_url));
  clone.cache_dir = std::move(cache_dir);
  clone.git_username = credential->gitUsername;
  clone.token = credential->token;
  clone.checkout = !options.no_checkout;
  clone.env = context.env;
  auto outcome = fastclone::fast_clone(clone, io);
  if (!outcome) return std::unexpected(CliError(std::move(outcome.error())));
  return io.print(clone_summary(name, *outcome));
}

}  // namespace qm::cli::git
