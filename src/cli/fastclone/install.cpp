/*
 * Builds a clone's .git from cached artifacts and a manifest, then gives it refs, HEAD and an
 * origin. install_artifact and index_thin_pack put objects in place; check_ref_objects looks for
 * each manifest ref's object, and check_ref_history has git walk what the refs reach.
 * detached_head turns a head that is no branch into a commit id, which write_clone_refs puts in
 * HEAD. Objects must be installed before detached_head or either check, and refs written before
 * check_ref_history, whose first walk starts from them. The functions share no state but the
 * repository on disk, and a failure leaves there what was already written.
 */
#include "cli/fastclone/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "cli/fastclone/cache.hpp"
#include "cli/fastclone/common.hpp"
#include "cli/fastclone/git_process.hpp"
#include "git_objects/pack_index.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/fd_io.hpp"
#include "support/net/http.hpp"
#include "support/net/url.hpp"
#include "support/text/utf8.hpp"

namespace qm::cli::fastclone {

namespace {

// The arguments as an error shows them: the origin's URL comes from the API URL, whose user
// information may hold a password.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    // An argument holding `://` goes through url_without_secrets and the others are shown as they
    // are. Nothing is quoted, so an argument with a space in it reads as two.
    out += a.find("://") == std::string::npos ? a : support::url_without_secrets(a);
  }
  return out;
}

// Writes a repository file whole: a temporary sibling flushed to disk, then renamed; its
// mode is the one git would give it under this run's umask.
std::expected<void, support::Error> write_repo_file(const fs::path& path, std::string_view text,
                                                    const std::string& context) {
  if (auto w = support::write_file_atomic(path, text, repository_file_mode()); !w)
    return std::unexpected(over(context, w.error()));
  return {};
}

// Copies what `in` (a regular file) holds into a new `dest` of mode `mode`, never through a
// link there.
std::expected<void, support::Error> copy_contents(int in, mode_t mode, const fs::path& source,
                                                  const fs::path& dest) {
  auto fail = [&](const support::IoError& e) {
    return std::unexpected(over(fmt::format("copy {} to {}", show(source), show(dest)), e));
  };
  // O_NOFOLLOW makes the open fail when dest is a link. O_TRUNC lets a regular file already there
  // be overwritten, which happens when install_artifact found one of another size.
  support::UniqueFd out(
      ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return fail(support::IoError::last());
  std::string buf(1 << 20, '\0');
  std::optional<support::IoError> error;
  for (std::uint64_t at = 0;;) {
    // Reading at an explicit offset ignores the descriptor's own position, so the copy starts at
    // byte 0 whatever was read through `in` before. A file of 2.5 MiB takes reads of 1, 1 and 0.5
    // MiB, then one of 0 that ends the loop.
    auto n = support::pread_full(in, buf.data(), buf.size(), at);
    if (!n) {
      error = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    at += *n;
    if (auto written = support::write_all(out.get(), std::string_view(buf.data(), *n)); !written) {
      error = std::move(written.error());
      break;
    }
  }
  // The umask cuts the 0666 given to open, and a file that already existed keeps its old mode, so
  // the mode is set outright. A failed read or write skips this, which keeps the first error as
  // the one reported.
  if (!error && ::fchmod(out.get(), mode) != 0) error = support::IoError::last();
  // Closed by hand because close can still report a failed write. release() gives the descriptor
  // up first, or UniqueFd would close it a second time.
  if (::close(out.release()) != 0 && !error) error = support::IoError::last();
  if (error) return fail(*error);
  return {};
}

}  // namespace

// Runs git in cwd, or in this process's own directory when there is none, and drops its output on
// success. A non-zero exit becomes an error that carries both output streams.
std::expected<void, support::Error> run_git(const std::optional<fs::path>& cwd,
                                            const std::vector<std::string>& args) {
  std::optional<std::string> dir;
  if (cwd) dir = cwd->string();
  auto out = run_git_process(args, dir);
  if (!out) return std::unexpected(over("spawn git", out.error()));
  if (!out->success) {
    return std::unexpected(support::Error(
        fmt::format("git {} failed in {}:\n{}{}", join_args(args), cwd ? show(*cwd) : show("."),
                    support::utf8_lossy(out->out), support::utf8_lossy(out->err))));
  }
  return {};
}

std::expected<std::optional<std::uint64_t>, support::Error> file_len(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is an answer rather than an error, and nullopt keeps it apart from an empty
    // file's 0. Since stat follows links, the size is that of a link's target.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(over(fmt::format("stat {}", show(path)), support::IoError::last()));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, support::Error> install_artifact(const fs::path& source, const fs::path& dest) {
  // Only a regular file of the user's goes into the repository: a link in the cache would
  // become a link in .git (a hard link to a link is the link), or lead the copy elsewhere.
  support::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The checks ask the descriptor, not the name, so they concern the very file that is linked or
  // copied below. O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO,
  // which the type check then turns down.
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0)
    return std::unexpected(
        over(fmt::format("open cache artifact {}", show(source)), support::IoError::last()));
  if (!is_own_regular_file(st))
    return std::unexpected(support::Error(
        fmt::format("cache artifact {} is not a regular file of the user's", show(source))));
  // A regular file of the same size counts as installed, without comparing contents, so a repeated
  // install does nothing. lstat does not follow a link at dest, so a link never counts.
  struct stat there {};
  if (::lstat(dest.c_str(), &there) == 0 && S_ISREG(there.st_mode) && there.st_size == st.st_size)
    return {};
  auto parent = dest.parent_path();
  if (auto made = support::create_dir_all(parent); !made)
    return std::unexpected(
        over(fmt::format("create install parent {}", show(parent)), made.error()));
  // Objects get git's own mode under this run's umask: a cache file made under another
  // umask is copied rather than linked, so its mode stays what the other repositories have.
  const mode_t mode = object_file_mode();
  // The file just checked, by its descriptor, not whatever its name holds by now.
  const std::string held = fmt::format("/proc/self/fd/{}", in.get());
  // The /proc entry is itself a link, and AT_SYMLINK_FOLLOW makes linkat link the open file behind
  // it. The mask drops the file type bits: 0100444 becomes 0444. Whatever makes linkat fail, such
  // as a cache on another file system or a dest that exists, the copy is tried next.
  if ((st.st_mode & 07777) == mode &&
      ::linkat(AT_FDCWD, held.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return {};
  return copy_contents(in.get(), mode, source, dest);
}

// Git completes the pack with --fix-thin, adding from the repository the delta bases that the pack
// leaves out, so those objects must be installed first. The result is the size on disk of the
// completed pack and its index, not that of the cached file.
std::expected<std::uint64_t, support::Error> index_thin_pack(const fs::path& dest,
                                                             const fs::path& git_dir,
                                                             const fs::path& thin_pack) {
  // access comes first so that a missing or unreadable file is reported with its errno.
  if (::access(thin_pack.c_str(), R_OK) != 0)
    return std::unexpected(
        over(fmt::format("open thin pack cache {}", show(thin_pack)), support::IoError::last()));
  if (cache_entry(thin_pack) != CacheEntry::Usable)
    return std::unexpected(support::Error(
        fmt::format("cache artifact {} is not a regular file of the user's", show(thin_pack))));
  auto out =
      run_git_process({"index-pack", "--fix-thin", "--stdin"}, dest.string(), thin_pack.string());
  if (!out) return std::unexpected(over("spawn git", out.error()));
  if (!out->success) {
    return std::unexpected(support::Error(fmt::format(
        "git index-pack --fix-thin --stdin failed in {} for {}:\n{}{}", show(dest), show(thin_pack),
        support::utf8_lossy(out->out), support::utf8_lossy(out->err))));
  }
  auto text = support::utf8_lossy(out->out);
  std::optional<std::string> hash;
  std::size_t pos = 0;
  // Git reports the hash on a line such as `pack`, a tab, then the hex digits. Each line is
  // trimmed, loses a leading `pack`, is trimmed again and must then parse as an object id; the
  // first that does ends the loop, and a bare hash is accepted too.
  while (pos <= text.size() && !hash) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // Without a further newline, pos goes one past the size. Stopping at the size itself would
    // meet the loop condition again and read an empty line forever.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!line.empty() && is_space(line.front())) line.erase(0, 1);
    while (!line.empty() && is_space(line.back())) line.pop_back();
    if (line.starts_with("pack")) {
      line.erase(0, 4);
      while (!line.empty() && is_space(line.front())) line.erase(0, 1);
    }
    if (git_objects::parse_object_id(line)) hash = line;
  }
  if (!hash)
    return std::unexpected(support::Error(
        fmt::format("git index-pack did not report a pack hash: {}", support::debug_quote(text))));
  std::uint64_t total = 0;
  for (const auto& name : {pack_file_name(*hash), index_file_name(*hash)}) {
    auto len = file_len(git_dir / "objects" / "pack" / name);
    if (!len) return std::unexpected(len.error());
    // A file that is not there adds 0 to the total instead of failing.
    total += len->value_or(0);
  }
  return total;
}

// Renames the manifest's refs as a clone has them: refs/heads/main becomes
// refs/remotes/origin/main, refs/tags/v1 keeps its name, and a name outside refs/, such as HEAD,
// is left out. Without refs the text is the header line alone.
std::string packed_refs_text(const CloneManifest& manifest) {
  // Git trusts the "sorted" trait for lookups, so the lines must really be sorted and
  // unique; peeled lines are left to git, which peels tags itself without the trait.
  std::vector<std::pair<std::string, std::string>> lines;
  std::set<std::string> seen;
  for (const auto& ref : manifest.refs) {
    std::string written;
    if (ref.name.starts_with("refs/heads/")) {
      written = "refs/remotes/origin/" + ref.name.substr(11);
    } else if (ref.name.starts_with("refs/")) {
      written = ref.name;
    } else {
      continue;
    }
    // Two refs can end up with one name, as refs/heads/main does with a refs/remotes/origin/main
    // from the manifest. The first in manifest order is kept.
    if (!seen.insert(written).second) continue;
    lines.emplace_back(std::move(written), ref.oid.hex());
  }
  // std::string compares bytes as unsigned values, the order git's binary search of this file
  // relies on. So refs/tags/a-b comes before refs/tags/a/b, as `-` is 0x2d and `/` is 0x2f; a
  // locale's order could make lookups miss refs.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "# pack-refs with: sorted\n";
  for (const auto& [name, oid] : lines) text += oid + " " + name + "\n";
  return text;
}

// Finds an id without loading the index: it reads the header and fan-out table, then does a binary
// search over the sorted names, one 20-byte read a step.
std::expected<bool, support::Error> index_lists(const fs::path& idx,
                                                const git_objects::ObjectId& id) {
  support::UniqueFd fd(::open(idx.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(over(fmt::format("open {}", show(idx)), support::IoError::last()));
  auto read_at = [&](std::uint64_t offset,
                     std::size_t n) -> std::expected<std::string, support::Error> {
    std::string out(n, '\0');
    auto done = support::pread_full(fd.get(), out.data(), n, offset);
    if (!done || *done < n)
      return std::unexpected(
          over(fmt::format("read {}", show(idx)),
               done ? support::IoError::other("unexpected end of file") : done.error()));
    return out;
  };
  auto header = read_at(0, 8 + 256 * 4);
  if (!header) return std::unexpected(header.error());
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Without the cast, a byte of 0x80 or more could be sign-extended and fill the higher bits
    // with ones. The bytes 00 00 01 02 give 258.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*header)[at + i]);
    return v;
  };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(over(fmt::format("stat {}", show(idx)), support::IoError::last()));
  // The last fan-out entry, at 8 + 255 * 4 = 1028, is the number of objects. The size check below
  // relies on it to keep later name reads inside the file, and 64 bits keep its product from
  // wrapping.
  std::uint64_t count = be32(1028);
  if (header->substr(0, 4) != git_objects::kIdxSignature || be32(4) != 2 ||
      static_cast<std::uint64_t>(st.st_size) <
          git_objects::kIdxMinBytes + git_objects::kIdxBytesPerObject * count)
    return std::unexpected(
        support::Error(fmt::format("pack index {} is no index of version 2", show(idx))));
  // Fan-out entry b counts the names whose first byte is at most b. For an id starting with 0x02,
  // lo comes from offset 12 and hi from 16; if they hold 5 and 9, positions 5 to 8 are searched.
  // First byte 0 has no entry before it, so lo is 0.
  std::uint8_t first = id.bytes[0];
  std::uint64_t lo = first == 0 ? 0 : be32(8 + (first - 1) * 4u);
  std::uint64_t hi = be32(8 + first * 4u);
  if (hi > count || lo > hi) hi = lo;  // a damaged fan-out lists nothing there
  std::string_view want(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  while (lo < hi) {
    auto mid = lo + (hi - lo) / 2;
    // Names start at byte 1032, so position 7 is read at 1172. The comparison treats bytes as
    // unsigned, like the index's own order.
    auto name = read_at(8 + 256 * 4 + mid * 20, 20);
    if (!name) return std::unexpected(name.error());
    auto order = std::string_view(*name).compare(want);
    if (order == 0) return true;
    if (order < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

// Looks for the ref's own object, not for what it leads to, which is left to check_ref_history. It
// needs no git process, but objects/pack must be readable even when the manifest has no refs.
std::expected<void, support::Error> check_ref_objects(const fs::path& git_dir,
                                                      const CloneManifest& manifest) {
  auto objects = git_dir / "objects";
  std::vector<fs::path> indexes;
  std::error_code ec;
  for (fs::directory_iterator it(objects / "pack", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".idx") indexes.push_back(it->path());
  // A failure to open the directory or to step through it ends the loop above with ec set. Checked
  // here, a half-read listing is not taken for the full set of indexes.
  if (ec)
    return std::unexpected(
        over(fmt::format("read {}", show(objects / "pack")), support::IoError{ec, {}}));
  for (const auto& ref : manifest.refs) {
    auto hex = ref.oid.hex();
    struct stat st {};
    // A loose object's path splits its id after two digits: ab12… lies at objects/ab/12…. When it
    // is there, no index is opened.
    bool present = ::stat((objects / hex.substr(0, 2) / hex.substr(2)).c_str(), &st) == 0;
    for (const auto& idx : indexes) {
      if (present) break;
      auto listed = index_lists(idx, ref.oid);
      if (!listed) return std::unexpected(listed.error());
      present = *listed;
    }
    if (!present)
      return std::unexpected(support::Error(
          fmt::format("fast-clone manifest ref {} names object {}, which none of its packs "
                      "or blobs holds",
                      ref.name, hex)));
  }
  return {};
}

std::expected<void, support::Error> check_ref_history(const fs::path& dest,
                                                      const CloneManifest& manifest) {
  auto rev_list = [&](const std::string& what) -> std::expected<GitOutput, support::Error> {
    // --objects extends the walk from commits to trees and blobs, so a missing one makes git fail.
    // --quiet keeps the list of objects, which would be captured whole in memory, from being
    // printed.
    auto out = run_git_process({"rev-list", "--quiet", "--objects", what}, dest.string());
    if (!out) return std::unexpected(over("spawn git", out.error()));
    return std::move(*out);
  };
  auto all = rev_list("--all");
  if (!all) return std::unexpected(all.error());
  if (all->success) return {};
  // The walk of every ref failed; walking each on its own names the first that is broken.
  for (const auto& ref : manifest.refs) {
    auto hex = ref.oid.hex();
    auto one = rev_list(hex);
    if (!one) return std::unexpected(one.error());
    if (!one->success)
      return std::unexpected(support::Error(
          fmt::format("fast-clone manifest ref {} names object {}, whose history the installed "
                      "objects do not complete:\n{}",
                      ref.name, hex, support::utf8_lossy(one->err))));
  }
  // Reached when each manifest ref passes on its own, for instance when the break lies behind some
  // other ref of the repository. The first walk's output is then all there is to show.
  return std::unexpected(support::Error(
      fmt::format("git rev-list --quiet --objects --all failed in {}:\n{}{}", show(dest),
                  support::utf8_lossy(all->out), support::utf8_lossy(all->err))));
}

// Gives nullopt for a branch head, which HEAD will name symbolically. Any other head must be one
// of the manifest's refs and lead to a commit.
std::expected<std::optional<ObjectId>, support::Error> detached_head(
    const fs::path& dest, const CloneManifest& manifest) {
  auto head = manifest.clone_head();
  if (head.starts_with("refs/heads/")) return std::nullopt;
  const auto* ref = manifest.head_ref();
  if (!ref)
    return std::unexpected(
        support::Error(fmt::format("fast-clone manifest head {} is not one of its refs", head)));
  // `^{commit}` follows an annotated tag to its commit, so for a head of refs/tags/v1 HEAD gets
  // the commit's id and not the tag object's.
  auto out = run_git_process({"rev-parse", "--verify", "--quiet", ref->oid.hex() + "^{commit}"},
                             dest.string());
  if (!out) return std::unexpected(over("spawn git", out.error()));
  auto commit = support::utf8_lossy(out->out);
  while (!commit.empty() && (commit.back() == '\n' || commit.back() == '\r')) commit.pop_back();
  auto id = git_objects::parse_object_id(commit);
  if (!out->success || !id)
    return std::unexpected(support::Error(fmt::format(
        "fast-clone manifest head {} names {}, which leads to no commit", head, ref->oid)));
  return *id;
}

// For a head of refs/heads/main, packed-refs gets refs/remotes/origin/main, HEAD gets `ref:
// refs/heads/main`, and the local branch becomes a loose file. Other branches exist just as
// remote-tracking refs.
std::expected<void, support::Error> write_clone_refs(const fs::path& git_dir,
                                                     const CloneManifest& manifest,
                                                     const std::optional<ObjectId>& detached_at) {
  auto packed = git_dir / "packed-refs";
  if (auto w = write_repo_file(packed, packed_refs_text(manifest),
                               fmt::format("write {}", show(packed)));
      !w)
    return w;
  auto head = manifest.clone_head();
  auto head_file = git_dir / "HEAD";
  auto head_text = detached_at ? detached_at->hex() + "\n" : fmt::format("ref: {}\n", head);
  if (auto w = write_repo_file(head_file, head_text, fmt::format("write {}", show(head_file))); !w)
    return w;
  const auto* ref = manifest.head_ref();
  // Without a ref for the head there is no id to write, and HEAD is left naming a branch that has
  // no commit yet.
  if (!ref) return {};
  // The head serves as a file path from here on, and joining an absolute path to git_dir would
  // discard git_dir altogether.
  if (head.starts_with("/"))
    return std::unexpected(support::Error(fmt::format("absolute ref path in manifest: {}", head)));
  fs::path relative(head);
  // A `..` part could lead the write out of .git: refs/../../x would land beside it.
  for (const auto& part : relative) {
    if (part == ".." || part.has_root_name() || part.has_root_directory())
      return std::unexpected(support::Error(fmt::format("unsafe ref path in manifest: {}", head)));
  }
  auto loose = git_dir / relative;
  auto parent = loose.parent_path();
  if (auto made = support::create_dir_all(parent); !made)
    return std::unexpected(over(fmt::format("create ref dir {}", show(parent)), made.error()));
  // This is the ref's own id even when HEAD is detached, so a tag ref keeps pointing at its tag
  // object.
  if (auto w = write_repo_file(loose, ref->oid.hex() + "\n",
                               fmt::format("write loose ref {}", show(loose)));
      !w)
    return w;
  return {};
}

std::expected<void, support::Error> configure_origin(const fs::path& dest,
                                                     const std::string& repo_url,
                                                     const CloneManifest& manifest) {
  if (auto r = run_git(dest, {"config", "remote.origin.url", repo_url}); !r) return r;
  if (auto r =
          run_git(dest, {"config", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
      !r)
    return r;
  // Without a branch as head there is no upstream to set and no origin/HEAD to point anywhere, so
  // the URL and fetch rule are enough.
  if (!manifest.head || !manifest.head->starts_with("refs/heads/")) return {};
  auto branch = manifest.head->substr(11);
  // Git splits a key at its first and last dot, so a branch named release/1.2 still makes a valid
  // key.
  if (auto r = run_git(dest, {"config", fmt::format("branch.{}.remote", branch), "origin"}); !r)
    return r;
  if (auto r = run_git(dest, {"config", fmt::format("branch.{}.merge", branch), *manifest.head});
      !r)
    return r;
  return run_git(dest, {"symbolic-ref", "refs/remotes/origin/HEAD",
                        fmt::format("refs/remotes/origin/{}", branch)});
}

}  // namespace qm::cli::fastclone
