#include "cli/fastclone/fast_clone.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "cli/fastclone/cache.hpp"
#include "cli/fastclone/common.hpp"
#include "cli/fastclone/download.hpp"
#include "cli/fastclone/git_process.hpp"
#include "cli/fastclone/install.hpp"
#include "cli/fastclone/manifest.hpp"
#include "cli/fastclone/prune.hpp"
#include "cli/fastclone/verify.hpp"
#include "git_objects/object_id.hpp"
#include "sdk/artifact_storage/fast_clone.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/private_dir.hpp"
#include "support/interrupt.hpp"
#include "support/net/http.hpp"
#include "support/net/url.hpp"
#include "support/net/url_resolve.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::fastclone {

namespace {

using support::Error;

// Fails when `dest` is something other than a missing path or an empty directory. This is
// the early look; `claim_destination` decides.
std::expected<void, Error> check_destination(const fs::path& dest) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(
        Error(fmt::format("destination exists and is not a directory: {}", show(dest))));
  DIR* dir = ::opendir(dest.c_str());
  if (!dir)
    return std::unexpected(
        over(fmt::format("read destination {}", show(dest)), support::IoError::last()));
  bool empty = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) empty = false;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  if (!empty)
    return std::unexpected(
        Error(fmt::format("destination directory is not empty: {}", show(dest))));
  return {};
}

// Whether git takes a folder of `owner`'s for the running user's own, as it must to work in a
// repository there: the user's, or for root its own and those of the user who ran sudo.
bool git_takes_as_own(uid_t owner, const support::EnvLookup& env) {
  const uid_t me = ::geteuid();
  if (owner == me) return true;
  if (me != 0) return false;
  const auto sudo = env("SUDO_UID");
  if (!sudo || sudo->empty()) return false;
  std::string_view digits = *sudo;
  if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 10)
    return false;
  return std::stoull(std::string(digits)) == owner;
}

// Whether git's safe.directory setting trusts the repository whose worktree is `real` (a
// path with no link in it). Git reads the setting from its system and global files and the
// command line only; an empty value forgets the values before it. Values this does not
// understand count as trusting, so that the refusal is never stricter than git.
std::expected<bool, Error> git_trusts(const fs::path& real, const support::EnvLookup& env) {
  // No repository is looked for (one above the working directory, broken or another
  // user's, would fail the query); the scopes git reads the setting from are all there is.
  auto listed = run_git_process(
      {"--git-dir=/dev/null", "config", "--show-scope", "--get-all", "-z", "safe.directory"},
      std::string("/"));
  if (!listed) return std::unexpected(over("spawn git", listed.error()));
  if (!listed->success) return false;  // none set (status 1), or the files cannot be read
  const auto home = env("HOME");
  auto matches = [&](std::string value) {
    if (value == "*") return true;
    if (value.starts_with("%(")) return true;
    if (value == "~" || value.starts_with("~/")) {
      if (!home || home->empty()) return false;
      value = *home + value.substr(1);
    } else if (value.starts_with("~")) {
      return true;  // another user's home
    }
    fs::path wanted(value);
    if (value.ends_with("/*")) {
      const std::string prefix = value.substr(0, value.size() - 1);
      return (real.native() + "/").starts_with(prefix);
    }
    std::error_code ec;
    return wanted == real || fs::canonical(wanted, ec) == real;
  };
  bool trusted = false;
  const std::string& out = listed->out;
  for (std::size_t at = 0; at < out.size();) {
    const auto scope_end = out.find('\0', at);
    if (scope_end == std::string::npos) break;
    const auto value_end = out.find('\0', scope_end + 1);
    if (value_end == std::string::npos) break;
    const std::string_view scope(out.data() + at, scope_end - at);
    std::string value = out.substr(scope_end + 1, value_end - scope_end - 1);
    at = value_end + 1;
    if (scope != "system" && scope != "global" && scope != "command") continue;
    if (value.empty())
      trusted = false;
    else if (matches(std::move(value)))
      trusted = true;
  }
  return trusted;
}

// An existing destination of another user's: git would refuse to work in the repository made
// there, after every artifact was downloaded, unless the user has told git to trust it.
std::expected<void, Error> check_destination_owner(const fs::path& dest,
                                                   const support::EnvLookup& env) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || git_takes_as_own(st.st_uid, env))
    return {};
  std::error_code ec;
  const auto real = fs::canonical(dest, ec);
  if (!ec) {
    auto trusted = git_trusts(real, env);
    if (!trusted) return std::unexpected(trusted.error());
    if (*trusted) return {};
  }
  return std::unexpected(Error(fmt::format(
      "destination directory {} is owned by another user (uid {}), so git would refuse to work "
      "in a repository there (see safe.directory in `git help config`); clone into a folder of "
      "your own",
      show(dest), st.st_uid)));
}

// How much of the destination this run holds: nothing yet, the .git it made in a directory
// that was there, or the directory itself.
enum class Claim { None, Inside, Whole };

// Whether the directory holds `only` and nothing else.
bool holds_only(const fs::path& dir, std::string_view only) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool alone = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) alone = false;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != only) {
      alone = false;
      break;
    }
  }
  ::closedir(d);
  return alone;
}

// Makes `dest` this run's alone. Its .git is made with mkdir, which fails when another run
// got there first, so two clones into one destination never build in one folder: one goes
// on, the other finds it not empty and leaves it as it is. `dest` is made when missing (and
// the folders above it, as git's init makes them); an existing directory must still hold
// nothing beside the new .git.
std::expected<Claim, Error> claim_destination(const fs::path& dest) {
  bool made = ::mkdir(dest.c_str(), 0777) == 0;
  if (!made && errno == ENOENT && dest.has_parent_path()) {
    if (auto parents = support::create_dir_all(dest.parent_path()); !parents)
      return std::unexpected(
          over(fmt::format("create {}", show(dest.parent_path())), parents.error()));
    made = ::mkdir(dest.c_str(), 0777) == 0;
  }
  if (!made && errno != EEXIST)
    return std::unexpected(over(fmt::format("create {}", show(dest)), support::IoError::last()));
  // Only what this run made goes again; a directory another run is filling is not empty.
  auto lost = [&](Error e) {
    if (made) ::rmdir(dest.c_str());
    return std::unexpected(std::move(e));
  };
  const auto not_empty = [&] {
    return Error(fmt::format("destination directory is not empty: {}", show(dest)));
  };
  const auto git_dir = dest / ".git";
  if (::mkdir(git_dir.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST) return lost(not_empty());
    if (err == ENOTDIR)
      return lost(Error(fmt::format("destination exists and is not a directory: {}", show(dest))));
    return lost(over(fmt::format("create {}", show(git_dir)), support::IoError::from_errno(err)));
  }
  if (!holds_only(dest, ".git")) {
    ::rmdir(git_dir.c_str());
    return lost(not_empty());
  }
  return made ? Claim::Whole : Claim::Inside;
}

std::expected<support::Url, Error> repository_url(const std::string& text) {
  auto url = support::parse_url(text);
  if (!url)
    return std::unexpected(
        Error::wrap(fmt::format("invalid repo URL: {}", support::url_without_secrets(text)),
                    support::IoError::other("relative URL without a base")));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(Error("fast-clone requires an http(s) repo URL"));
  // The path ends in "/" so that artifact references resolve below the repository.
  if (url->path_segments.empty() || !url->path_segments.back().empty())
    url->path_segments.push_back("");
  url->query.reset();
  url->fragment.reset();
  return *url;
}

// The manifest of the repository, read and validated.
std::expected<CloneManifest, Error> fetch_manifest(const FetchContext& ctx) {
  auto manifest_url = support::resolve_url(ctx.repo_url, "fast/clone-manifest");
  if (!manifest_url) return std::unexpected(Error(std::move(manifest_url.error())));
  // The repository's URL comes from the API URL, whose user information may hold a password.
  auto url_text = support::url_without_secrets(manifest_url->serialize());
  auto response = fetch(ctx, *manifest_url, std::nullopt);
  if (!response) return std::unexpected(response.error());
  auto status = status_text(response->status());
  auto body = response->text();
  if (!body)
    return std::unexpected(Error::wrap(
        fmt::format("GET {} ({}): failed reading response body", url_text, status), body.error()));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(Error(fmt::format("GET {} failed with {}: {}", url_text, status,
                                             support::error_body_text(*body))));
  auto manifest = sdk::parse_fast_clone_manifest(*body);
  if (!manifest)
    return std::unexpected(
        Error::wrap(fmt::format("GET {} ({}): failed to decode JSON response body: {}", url_text,
                                status, manifest.error().text()),
                    manifest.error()));
  return validate_manifest(*manifest);
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The fetch step: every artifact of the manifest valid in the cache, counted as downloaded
// or reused.
std::expected<void, Error> fetch_artifacts(const FetchContext& ctx, const CacheLayout& cache,
                                           const CloneManifest& manifest,
                                           FastCloneOutcome& outcome) {
  auto count = [&](CacheOutcome how, std::uint64_t bytes) {
    auto& counter =
        how == CacheOutcome::Downloaded ? outcome.downloaded_bytes : outcome.reused_bytes;
    counter = add(counter, bytes);
  };
  for (const auto& pack : manifest.packs) {
    auto pack_url = artifact_url(ctx, pack.pack_path);
    if (!pack_url) return std::unexpected(pack_url.error());
    auto idx_url = artifact_url(ctx, pack.idx_path);
    if (!idx_url) return std::unexpected(idx_url.error());
    auto got = ensure_cached_artifact(ctx, *pack_url, cache.pack(pack), pack.pack_bytes,
                                      {ArtifactCheck::Kind::Pack, pack.pack_hash});
    if (!got) return std::unexpected(got.error());
    count(*got, pack.pack_bytes);
    got = ensure_cached_artifact(ctx, *idx_url, cache.index(pack), pack.idx_bytes,
                                 {ArtifactCheck::Kind::Index, pack.pack_hash});
    if (!got) return std::unexpected(got.error());
    count(*got, pack.idx_bytes);
  }
  for (const auto& blob : manifest.large_blobs) {
    auto blob_url = artifact_url(ctx, blob.path);
    if (!blob_url) return std::unexpected(blob_url.error());
    auto got = ensure_cached_blob(ctx, *blob_url, cache, blob);
    if (!got) return std::unexpected(got.error());
    count(*got, blob.bytes);
  }
  return {};
}

// Between the steps that write without git: none starts once an interrupt has come.
std::expected<void, Error> not_interrupted() {
  if (!support::interrupt_under_way()) return {};
  return std::unexpected(Error("interrupted"));
}

// The install step: a new repository at `dest` holding the cached objects.
// What a failed run learned of the cache: a thin pack that git's index-pack refused, and
// whether git failed while it read the installed objects.
struct Refusal {
  const ManifestPack* thin = nullptr;
  bool objects_read = false;
};

std::expected<void, Error> install_objects(const fs::path& dest, const CacheLayout& cache,
                                           const CloneManifest& manifest, Refusal& refusal) {
  auto init = run_git_process({"init", "-q", "--", dest.string()}, std::nullopt);
  if (!init) return std::unexpected(over("spawn git", init.error()));
  if (!init->success)
    return std::unexpected(
        Error(fmt::format("git init -q -- {} failed:\n{}{}", show(dest),
                          support::utf8_lossy(init->out), support::utf8_lossy(init->err))));
  auto git_dir = dest / ".git";
  auto pack_dir = git_dir / "objects" / "pack";
  if (auto made = support::create_dir_all(pack_dir); !made)
    return std::unexpected(over(fmt::format("create pack dir {}", show(pack_dir)), made.error()));
  for (const auto& pack : manifest.packs) {
    if (pack.requires_fix_thin) continue;
    if (auto go = not_interrupted(); !go) return go;
    const auto& id = pack.pack_id.spelling;
    if (auto i = install_artifact(cache.pack(pack), pack_dir / pack_file_name(id)); !i)
      return std::unexpected(i.error());
    if (auto i = install_artifact(cache.index(pack), pack_dir / index_file_name(id)); !i)
      return std::unexpected(i.error());
  }
  for (const auto& blob : manifest.large_blobs) {
    if (auto go = not_interrupted(); !go) return go;
    // Git looks loose objects up by their lower-case name only.
    auto hex = blob.oid.id.hex();
    auto target = git_dir / "objects" / hex.substr(0, 2) / hex.substr(2);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (auto i = install_artifact(cache.blob(blob), target); !i) return std::unexpected(i.error());
  }
  for (const auto& pack : manifest.packs) {
    if (!pack.requires_fix_thin) continue;
    auto indexed = index_thin_pack(dest, git_dir, cache.pack(pack));
    if (!indexed) {
      // An index-pack that an interrupt stopped refused nothing.
      if (!support::interrupt_under_way()) refusal.thin = &pack;
      return std::unexpected(indexed.error());
    }
  }
  return {};
}

// The refs-and-checkout step: refs, HEAD and origin once every ref's object is there, then
// the worktree unless the caller declined it.
std::expected<void, Error> set_refs_and_checkout(const FastCloneOptions& options,
                                                 const CloneManifest& manifest, const Io& io,
                                                 Refusal& refusal) {
  auto git_dir = options.dest / ".git";
  if (auto present = check_ref_objects(git_dir, manifest); !present)
    return std::unexpected(present.error());
  // From here on git reads the objects: a failure may be its refusal of a damaged one.
  refusal.objects_read = true;
  auto detached = detached_head(options.dest, manifest);
  if (!detached) return std::unexpected(detached.error());
  if (auto w = write_clone_refs(git_dir, manifest, *detached); !w)
    return std::unexpected(w.error());
  if (auto c = configure_origin(options.dest, options.repo_url, manifest); !c)
    return std::unexpected(c.error());
  if (auto h = check_ref_history(options.dest, manifest); !h) return std::unexpected(h.error());
  // An unborn head has nothing to check out; git would fail on it (git's own clone warns).
  if (!options.checkout || manifest.refs.empty()) return {};
  if (!manifest.head_ref()) {
    io.note(fmt::format(
        "warning: HEAD names {}, which the manifest does not list; nothing is checked out\n",
        manifest.clone_head()));
    return {};
  }
  return run_git(options.dest, {"reset", "--hard", "-q", "HEAD"});
}

// The prune step: the cache back within the limit, the manifest's artifacts kept. While
// another clone uses the cache, what this one's manifest does not list may be what that one
// is about to install: the cache is left as it is, and a later clone prunes it.
std::expected<void, Error> prune(const CacheLayout& cache, CacheUse& use, std::uint64_t max_bytes,
                                 const CloneManifest& manifest, const Io& io,
                                 FastCloneOutcome& outcome) {
  auto alone = use.take_for_pruning();
  if (!alone) return std::unexpected(alone.error());
  if (!*alone) {
    io.note(fmt::format("warning: another clone is using the cache {}; it was not pruned\n",
                        show(cache.dir())));
    return {};
  }
  auto pruned = prune_cache(cache.dir(), max_bytes, cache.kept(manifest));
  if (!pruned) return std::unexpected(pruned.error());
  outcome.pruned_files = pruned->files;
  outcome.pruned_bytes = pruned->bytes;
  return {};
}

// The steps from `git init` on; a failure in any of them takes back what they made.
std::expected<void, Error> make_clone(const FastCloneOptions& options, const CacheLayout& cache,
                                      CacheUse& use, const CloneManifest& manifest, const Io& io,
                                      FastCloneOutcome& outcome, Refusal& refusal) {
  if (auto i = install_objects(options.dest, cache, manifest, refusal); !i) return i;
  if (auto r = set_refs_and_checkout(options, manifest, io, refusal); !r) return r;
  refusal.objects_read = false;
  if (!options.cache_max_bytes) return {};
  return prune(cache, use, *options.cache_max_bytes, manifest, io, outcome);
}

// After a failure or an interrupt, what this run made of the destination goes: the whole
// directory when the run created it, else what it put into the empty directory it claimed.
// True when nothing of it is left.
bool remove_made(const fs::path& dest, Claim claim) {
  std::error_code ec;
  if (claim == Claim::None) return true;
  if (claim == Claim::Whole) {
    fs::remove_all(dest, ec);
    return !ec;
  }
  bool all = true;
  for (fs::directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code one;
    fs::remove_all(it->path(), one);
    all = all && !one;
  }
  return all && !ec;
}

// Cache entries that git refused go, so that the next clone downloads them afresh rather
// than failing on them until the cache is deleted by hand: a thin pack that index-pack
// refused, and, when git failed while reading the objects, every plain pack that
// `git verify-pack` finds damaged (a damaged object under a checksum that holds).
void drop_refused(const CacheLayout& cache, const CloneManifest& manifest, const Refusal& refusal) {
  auto drop = [&](const ManifestPack& pack) {
    ::unlink(cache.pack(pack).c_str());
    ::unlink(cache.index(pack).c_str());
  };
  if (refusal.thin) drop(*refusal.thin);
  if (!refusal.objects_read) return;
  for (const auto& pack : manifest.packs) {
    if (pack.requires_fix_thin || support::interrupt_under_way()) continue;
    auto checked =
        run_git_process({"verify-pack", cache.index(pack).string()}, cache.dir().string());
    if (checked && !checked->success) drop(pack);
  }
}

}  // namespace

std::unique_ptr<support::Spinner> start_progress(const Io& io, std::string message,
                                                 support::ProgressStyle style) {
  if (!io.stderr_terminal) return nullptr;
  support::Spinner::Options options;
  options.style = std::move(style);
  options.out = io.progress_sink();
  return std::make_unique<support::Spinner>(std::move(message), std::move(options));
}

std::expected<FastCloneOutcome, Error> fast_clone(const FastCloneOptions& options, const Io& io) {
  // A umask that takes the owner's own bits (277, 777) would make folders that the clone (and
  // the git it runs) cannot fill, and cache files that no later clone can read: the owner keeps
  // them, and the rest of the umask holds for everything the clone makes. Set before anything
  // reads the umask or starts a thread.
  const mode_t mask = ::umask(0);
  ::umask(mask & 077);
  auto progress = start_progress(io, "fetching clone manifest", support::spinner_style);

  if (auto dest = check_destination(options.dest); !dest) return std::unexpected(dest.error());
  if (auto owner = check_destination_owner(options.dest, options.env); !owner)
    return std::unexpected(owner.error());
  auto repo_url = repository_url(options.repo_url);
  if (!repo_url) return std::unexpected(repo_url.error());

  // Curl's own transport: the clone is handed options, not the run's context, and its requests
  // are tested end to end against the fakes.
  support::ClientOptions client_options;
  client_options.follow_redirects = false;  // followed one hop at a time, see `fetch`
  auto client = support::HttpClient::build(std::move(client_options));
  if (!client) return std::unexpected(Error(client.error().message, client.error().cause));
  FetchContext ctx{std::move(*client), *repo_url, options.git_username, options.token, nullptr};

  auto manifest = fetch_manifest(ctx);
  if (!manifest) return std::unexpected(manifest.error());

  CacheLayout cache(options.cache_dir);
  if (auto made = support::create_private_dir_all(cache.dir()); !made)
    return std::unexpected(
        over(fmt::format("create cache dir {}", show(cache.dir())), made.error()));
  // Held to the end of the run, so that no clone prunes the artifacts this one checks.
  auto use = CacheUse::begin(cache.dir());
  if (!use) return std::unexpected(use.error());
  remove_stale_temps(cache.dir());

  std::uint64_t total = 0;
  for (const auto& p : manifest->packs) total = add(total, add(p.pack_bytes, p.idx_bytes));
  for (const auto& b : manifest->large_blobs) total = add(total, b.bytes);
  // The spinner gives way to a byte bar in its place.
  progress.reset();
  progress = start_progress(io, "fetching pack artifacts", support::download_bar_style);
  if (progress) {
    progress->set_length(total);
    progress->set_position(0);
  }
  ctx.bar = progress.get();

  FastCloneOutcome outcome;
  outcome.packs = manifest->packs.size();
  outcome.loose_blobs = manifest->large_blobs.size();
  if (auto f = fetch_artifacts(ctx, cache, *manifest, outcome); !f)
    return std::unexpected(f.error());
  ctx.bar = nullptr;
  if (progress) progress->finish_and_clear();
  progress.reset();

  // An interrupt takes back what this run made of the destination, as a failure does. It
  // waits for the step under way, whose git the interrupt has stopped (children are stopped
  // before this, which was registered earlier) and which starts no other, so that nothing
  // writes into the destination while it goes; the process ends before this thread goes on.
  std::mutex installing;
  Claim claim = Claim::None;
  support::InterruptCleanup on_interrupt(
      [&] {
        std::lock_guard lock(installing);
        return remove_made(options.dest, claim);
      },
      fmt::format("{} may hold a partial clone; remove it before cloning again",
                  show(options.dest)));
  {
    std::lock_guard lock(installing);
    auto claimed = claim_destination(options.dest);
    if (!claimed) return std::unexpected(claimed.error());
    claim = *claimed;
  }
  io.note(fmt::format("installing objects into {}\n", show(options.dest)));
  std::expected<void, Error> made;
  {
    std::lock_guard lock(installing);
    Refusal refusal;
    made = make_clone(options, cache, *use, *manifest, io, outcome, refusal);
    if (!made) {
      remove_made(options.dest, claim);
      drop_refused(cache, *manifest, refusal);
    }
  }
  if (!made) return std::unexpected(made.error());
  return outcome;
}

}  // namespace qm::cli::fastclone
