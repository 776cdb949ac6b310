#include "cli/fastclone/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <mutex>

#include "cli/fastclone/cache.hpp"
#include "cli/fastclone/common.hpp"
#include "cli/fastclone/install.hpp"
#include "cli/fastclone/verify.hpp"
#include "git_objects/blob_hash.hpp"
#include "sdk/error.hpp"
#include "support/crypto.hpp"
#include "support/fs/atomic_file.hpp"
#include "support/fs/fd_io.hpp"
#include "support/fs/file_lock.hpp"
#include "support/fs/private_dir.hpp"
#include "support/interrupt.hpp"
#include "support/net/url.hpp"
#include "support/net/url_resolve.hpp"

namespace qm::cli::fastclone {

namespace {

using support::Error;
using support::IoError;
using support::write_all;

constexpr int kMaxRedirects = 10;

Error from_http(const support::HttpError& e) {
  return Error(e.message, e.cause);
}

void remove_quietly(const fs::path& path) {
  ::unlink(path.c_str());
}

// The body of a failed reply, for the message; an unreadable body counts as empty.
std::string body_text(support::Response& response) {
  auto text = response.error_text();
  return text ? *text : std::string();
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<void, Error> check_scheme(const support::Url& url) {
  if (url.scheme == "http" || url.scheme == "https") return {};
  return std::unexpected(
      Error(fmt::format("refusing to fetch {}: only http and https URLs are allowed",
                        support::url_without_secrets(url.serialize()))));
}

// The partial file of a download, opened and locked. A lock taken on a file that another
// clone renamed or removed meanwhile is let go and taken again on the current one. Whatever
// else holds its name (a link, a FIFO, another user's file, a file with another name
// elsewhere) is removed, never written.
std::expected<support::UniqueFd, Error> lock_partial(const fs::path& partial) {
  auto remove_unusable = [&]() -> std::expected<void, Error> {
    if (auto removed = remove_cache_entry(partial); !removed)
      return std::unexpected(
          over(fmt::format("remove {}, which is not a regular file of the user's", show(partial)),
               removed.error()));
    return {};
  };
  for (;;) {
    if (cache_entry(partial) == CacheEntry::Unusable) {
      if (auto r = remove_unusable(); !r) return std::unexpected(r.error());
      continue;
    }
    support::UniqueFd fd(::open(partial.c_str(),
                                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                                kCacheFileMode));
    if (fd.get() < 0) {
      // Put there since the look: the next turn removes it.
      if (errno == ELOOP || errno == ENXIO) continue;
      return std::unexpected(
          over(fmt::format("open temp artifact {}", show(partial)), IoError::last()));
    }
    struct stat held {
    }, current{};
    if (::fstat(fd.get(), &held) != 0)
      return std::unexpected(over(fmt::format("stat {}", show(partial)), IoError::last()));
    // A partial file is only ever this download's: a second name on it (a hard link from
    // elsewhere) would have the truncation and the appends land in that other file.
    if (!is_own_regular_file(held) || held.st_nlink != 1) {
      fd.reset();
      if (auto r = remove_unusable(); !r) return std::unexpected(r.error());
      continue;
    }
    // A umask that takes the owner's own bits (277) would leave a partial file that no later
    // run could open to resume.
    if ((held.st_mode & 07777) != kCacheFileMode) (void)::fchmod(fd.get(), kCacheFileMode);
    if (auto locked = support::lock_exclusive(fd.get()); !locked)
      return std::unexpected(over(fmt::format("lock {}", show(partial)), locked.error()));
    if (::lstat(partial.c_str(), &current) == 0 && current.st_ino == held.st_ino &&
        current.st_dev == held.st_dev)
      return fd;
  }
}

// The partial file is created to be locked before the request is sent; while it holds no
// byte of a body, leaving would leave an empty file behind, so it goes again (unless
// another clone has put a new file in its place).
struct DropEmptyPartial {
  const fs::path& path;
  const support::UniqueFd& fd;
  ~DropEmptyPartial() {
    struct stat held {
    }, current{};
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || held.st_size != 0) return;
    if (::lstat(path.c_str(), &current) == 0 && current.st_ino == held.st_ino &&
        current.st_dev == held.st_dev)
      remove_quietly(path);
  }
};

std::expected<std::uint64_t, Error> fd_len(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(over(fmt::format("stat {}", show(path)), IoError::last()));
  return static_cast<std::uint64_t>(st.st_size);
}

// The check of a file in the cache, or of a download that completed in an earlier run: a
// pack's every byte is hashed.
std::expected<void, Error> check_file(const ArtifactCheck& check, std::uint64_t expected_size,
                                      const fs::path& path) {
  if (check.kind == ArtifactCheck::Kind::Index)
    return verify_cached_index(expected_size, check.pack_hash, path);
  auto frame = verify_cached_pack(expected_size, check.pack_hash, path);
  if (!frame) return frame;
  auto digest = pack_body_digest(path);
  if (!digest) return std::unexpected(digest.error());
  return verify_pack_file(expected_size, check.pack_hash, path, *digest);
}

std::expected<void, Error> commit(int fd, const fs::path& partial, const fs::path& final_path) {
  if (auto s = support::sync_fd(fd); !s)
    return std::unexpected(
        over(fmt::format("commit cache artifact {}", show(final_path)), s.error()));
  if (::fchmod(fd, object_file_mode()) != 0)
    return std::unexpected(
        over(fmt::format("commit cache artifact {}", show(final_path)), IoError::last()));
  // The rename replaces what is there in one step: a clone installing from the cache
  // meanwhile finds the old file or the new one, never none.
  if (auto renamed = rename_into_cache(partial, final_path); !renamed)
    return std::unexpected(
        over(fmt::format("commit cache artifact {}", show(final_path)), renamed.error()));
  return {};
}

// The reused final file, if it is there and valid; a bad one is removed. Anything but a
// regular file of the user's counts as absent, and the download's rename replaces it.
std::expected<bool, Error> reuse_final(const ArtifactCheck& check, std::uint64_t expected_size,
                                       const fs::path& final_path) {
  if (cache_entry(final_path) != CacheEntry::Usable) return false;
  auto len = file_len(final_path);
  if (!len) return std::unexpected(len.error());
  if (len->value_or(0) != expected_size) {
    remove_quietly(final_path);
    return false;
  }
  // A pack is hashed whole: a flipped bit in an object that only history holds would pass
  // the checkout, and git would refuse the repository later.
  if (check_file(check, expected_size, final_path)) {
    settle_object_mode(final_path);
    return true;
  }
  remove_quietly(final_path);
  return false;
}

// The value of a 206 reply's Content-Range must start at the offset asked for.
bool range_starts_at(const support::Response& response, std::uint64_t offset) {
  auto value = response.header("Content-Range");
  if (!value) return false;
  auto expected = fmt::format("bytes {}-", offset);
  return value->starts_with(expected);
}

class Deflater {
 public:
  explicit Deflater(int fd) : fd_(fd) { deflateInit(&z_, 6); }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::expected<void, IoError> write(std::string_view data) { return run(data, Z_NO_FLUSH); }
  std::expected<void, IoError> finish() { return run({}, Z_FINISH); }

 private:
  std::expected<void, IoError> run(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    char out[65536];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return std::unexpected(IoError::other("compression failed"));
      std::size_t produced = sizeof out - z_.avail_out;
      if (auto w = write_all(fd_, std::string_view(out, produced)); !w) return w;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return {};
  }

  z_stream z_{};
  int fd_;
};

}  // namespace

std::string status_text(int status) {
  return sdk::http_status_text(status);
}

bool same_origin(const support::Url& a, const support::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

support::Request authenticated_get(const FetchContext& ctx, const support::Url& url) {
  support::Request request("GET", url.serialize());
  if (same_origin(url, ctx.repo_url) && ctx.username) {
    auto pair = *ctx.username + ":" + ctx.password.value_or("");
    request.headers.set("Authorization", "Basic " + support::base64_encode(pair));
  }
  return request;
}

std::expected<support::Url, Error> artifact_url(const FetchContext& ctx, std::string_view path) {
  auto url = support::resolve_url(ctx.repo_url, path);
  if (!url) return std::unexpected(Error(std::move(url.error())));
  return std::move(*url);
}

std::expected<support::Response, Error> fetch(const FetchContext& ctx, const support::Url& start,
                                              std::optional<std::uint64_t> range_from) {
  support::Url url = start;
  bool credential_allowed = true;
  for (int hop = 0;; ++hop) {
    if (auto ok = check_scheme(url); !ok) return std::unexpected(ok.error());
    support::Request request =
        credential_allowed ? authenticated_get(ctx, url) : support::Request("GET", url.serialize());
    if (range_from) request.headers.set("Range", fmt::format("bytes={}-", *range_from));
    auto response = ctx.client.send(std::move(request));
    if (!response) return std::unexpected(from_http(response.error()));
    auto location = response->header("Location");
    if (!is_redirect(response->status()) || !location) return std::move(*response);
    if (hop + 1 > kMaxRedirects)
      return std::unexpected(Error(fmt::format("too many redirects fetching {}",
                                               support::url_without_secrets(start.serialize()))));
    auto next = support::resolve_url(url, *location);
    if (!next)
      return std::unexpected(Error::wrap(fmt::format("redirect from {} to an invalid URL: {}",
                                                     support::url_without_secrets(url.serialize()),
                                                     support::url_without_secrets(*location)),
                                         IoError::other(std::move(next.error()))));
    // Once the chain leaves the origin it never carries the credential again.
    if (!same_origin(*next, url)) credential_allowed = false;
    url = std::move(*next);
  }
}

std::expected<CacheOutcome, Error> ensure_cached_artifact(const FetchContext& ctx,
                                                          const support::Url& url,
                                                          const fs::path& final_path,
                                                          std::uint64_t expected_size,
                                                          const ArtifactCheck& check) {
  auto reused = reuse_final(check, expected_size, final_path);
  if (!reused) return std::unexpected(reused.error());
  if (*reused) {
    ctx.advance(expected_size);
    return CacheOutcome::Reused;
  }
  auto parent = final_path.parent_path();
  if (auto made = support::create_private_dir_all(parent); !made)
    return std::unexpected(over(fmt::format("create cache parent {}", show(parent)), made.error()));

  auto partial = partial_path(final_path);
  auto locked = lock_partial(partial);
  if (!locked) return std::unexpected(locked.error());
  support::UniqueFd fd = std::move(*locked);
  DropEmptyPartial drop_if_empty{partial, fd};

  // Another clone may have completed the artifact while this one waited for the lock.
  reused = reuse_final(check, expected_size, final_path);
  if (!reused) return std::unexpected(reused.error());
  if (*reused) {
    ctx.advance(expected_size);
    return CacheOutcome::Reused;
  }

  auto len = fd_len(fd.get(), partial);
  if (!len) return std::unexpected(len.error());
  if (*len == expected_size) {
    if (check_file(check, expected_size, partial)) {
      if (auto c = commit(fd.get(), partial, final_path); !c) return std::unexpected(c.error());
      ctx.advance(expected_size);
      return CacheOutcome::Downloaded;
    }
    *len = expected_size + 1;  // discarded below like an overlong file
  }
  if (*len > expected_size) {
    if (::ftruncate(fd.get(), 0) != 0)
      return std::unexpected(
          over(fmt::format("open temp artifact {}", show(partial)), IoError::last()));
    *len = 0;
  }
  std::uint64_t offset = *len;

  auto response = fetch(ctx, url, offset ? std::optional(offset) : std::nullopt);
  if (!response) return std::unexpected(response.error());
  if (offset != 0) {
    int status = response->status();
    if (status == 206 && !range_starts_at(*response, offset)) {
      // A range that is not the one asked for cannot be appended: start over.
      offset = 0;
      response = fetch(ctx, url, std::nullopt);
      if (!response) return std::unexpected(response.error());
    } else if (status == 200) {
      offset = 0;
    } else if (status != 206) {
      auto body = body_text(*response);
      return std::unexpected(Error(fmt::format("GET {} (resume from {}) failed with {}: {}",
                                               support::url_without_secrets(url.serialize()),
                                               offset, status_text(status), body)));
    }
  }
  if (offset == 0 && (response->status() < 200 || response->status() > 299)) {
    auto body = body_text(*response);
    return std::unexpected(Error(fmt::format("GET {} failed with {}: {}",
                                             support::url_without_secrets(url.serialize()),
                                             status_text(response->status()), body)));
  }

  // The pack's own checksum is computed over what is already on disk and what arrives.
  TrailerHasher hasher;
  if (offset == 0) {
    if (::ftruncate(fd.get(), 0) != 0)
      return std::unexpected(
          over(fmt::format("open temp artifact {}", show(partial)), IoError::last()));
  } else if (check.kind == ArtifactCheck::Kind::Pack) {
    std::string buf(1 << 20, '\0');
    for (std::uint64_t at = 0; at < offset;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), offset - at));
      auto n = support::pread_full(fd.get(), buf.data(), want, at);
      if (!n || *n < want)
        return std::unexpected(over(fmt::format("read {}", show(partial)),
                                    n ? IoError::other("unexpected end of file") : n.error()));
      hasher.update(std::string_view(buf.data(), want));
      at += want;
    }
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(Error::wrap(fmt::format("seek {}", show(partial)), IoError::last()));

  std::uint64_t count = offset;
  std::optional<IoError> write_error;
  bool too_long = false;
  auto received = response->read_each([&](std::string_view chunk) {
    // A server that sends more than the manifest declared is cut off at once.
    if (chunk.size() > expected_size - count) {
      too_long = true;
      return false;
    }
    count += chunk.size();
    ctx.advance(chunk.size());
    if (auto w = write_all(fd.get(), chunk); !w) {
      write_error = w.error();
      return false;
    }
    if (check.kind == ArtifactCheck::Kind::Pack) hasher.update(chunk);
    return true;
  });
  if (too_long) {
    remove_quietly(partial);
    return std::unexpected(
        Error(fmt::format("downloaded more than {} bytes from {} (resumed from {})", expected_size,
                          support::url_without_secrets(url.serialize()), offset)));
  }
  if (write_error)
    return std::unexpected(over(fmt::format("write {}", show(partial)), *write_error));
  if (!received) return std::unexpected(from_http(received.error()));
  if (auto s = support::sync_fd(fd.get()); !s)
    return std::unexpected(over(fmt::format("write {}", show(partial)), s.error()));

  if (count != expected_size)
    return std::unexpected(Error(fmt::format(
        "downloaded {} of {} bytes from {} (resumed from {}); re-run to resume the remainder",
        count, expected_size, support::url_without_secrets(url.serialize()), offset)));

  std::expected<void, Error> valid =
      check.kind == ArtifactCheck::Kind::Pack
          ? verify_pack_file(expected_size, check.pack_hash, partial, hasher.finish())
          : verify_cached_index(expected_size, check.pack_hash, partial);
  if (!valid) {
    remove_quietly(partial);
    return std::unexpected(Error::wrap(
        fmt::format("validate artifact from {}", support::url_without_secrets(url.serialize())),
        valid.error()));
  }
  if (auto c = commit(fd.get(), partial, final_path); !c) return std::unexpected(c.error());
  return CacheOutcome::Downloaded;
}

std::expected<CacheOutcome, Error> ensure_cached_blob(const FetchContext& ctx,
                                                      const support::Url& url,
                                                      const CacheLayout& cache,
                                                      const ManifestBlob& blob) {
  const auto final_path = cache.blob(blob);
  const auto& blob_id = blob.oid.id;
  const auto expected_size = blob.bytes;
  if (cache_entry(final_path) == CacheEntry::Usable) {
    if (verify_loose_blob(final_path, blob_id, expected_size)) {
      settle_object_mode(final_path);
      ctx.advance(expected_size);
      return CacheOutcome::Reused;
    }
    remove_quietly(final_path);
  }
  auto parent = final_path.parent_path();
  if (auto made = support::create_private_dir_all(parent); !made)
    return std::unexpected(over(fmt::format("create cache parent {}", show(parent)), made.error()));

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto temp = cache.blob_temp(blob, fmt::format("{}-{}", ::getpid(), nanos < 0 ? 0 : nanos));

  auto response = fetch(ctx, url, std::nullopt);
  if (!response) return std::unexpected(response.error());
  if (response->status() < 200 || response->status() > 299) {
    auto body = body_text(*response);
    return std::unexpected(Error(fmt::format("GET {} failed with {}: {}",
                                             support::url_without_secrets(url.serialize()),
                                             status_text(response->status()), body)));
  }

  auto hasher = git_objects::new_blob_hasher(expected_size);
  // An interrupt removes the temporary file; its clean-up is in place before the file
  // exists, and once it has run no file is made. The lock held on the file tells a later
  // clone that it is not stale (see `remove_stale_temps`).
  std::mutex creating;
  bool interrupted = false;
  support::InterruptCleanup on_interrupt(
      [&] {
        std::lock_guard lock(creating);
        interrupted = true;
        remove_quietly(temp);
        return true;
      },
      std::string());
  support::UniqueFd fd;
  {
    std::lock_guard lock(creating);
    if (interrupted)
      return std::unexpected(
          over(fmt::format("create temp loose object {}", show(temp)), IoError::from_errno(EINTR)));
    fd.reset(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCacheFileMode));
    if (fd.get() < 0)
      return std::unexpected(
          over(fmt::format("create temp loose object {}", show(temp)), IoError::last()));
    if (auto locked = support::lock_exclusive(fd.get()); !locked) {
      fd.reset();
      remove_quietly(temp);
      return std::unexpected(over(fmt::format("lock {}", show(temp)), locked.error()));
    }
  }
  // From here on every failure removes the temporary file.
  auto fail = [&](Error e) -> std::unexpected<Error> {
    fd.reset();
    remove_quietly(temp);
    return std::unexpected(std::move(e));
  };
  std::uint64_t count = 0;
  std::optional<IoError> write_error;
  {
    Deflater deflater(fd.get());
    if (auto w = deflater.write(git_objects::blob_header(expected_size)); !w)
      return fail(over(fmt::format("write {}", show(temp)), w.error()));
    auto received = response->read_each([&](std::string_view chunk) {
      count += chunk.size();
      if (count > expected_size) return false;  // more than declared: cut off at once
      ctx.advance(chunk.size());
      hasher.update(chunk);
      if (auto w = deflater.write(chunk); !w) {
        write_error = w.error();
        return false;
      }
      return true;
    });
    if (write_error) return fail(over(fmt::format("write {}", show(temp)), *write_error));
    if (!received) return fail(from_http(received.error()));
    if (auto w = deflater.finish(); !w)
      return fail(over(fmt::format("write {}", show(temp)), w.error()));
  }
  if (auto s = support::sync_fd(fd.get()); !s)
    return fail(over(fmt::format("write {}", show(temp)), s.error()));
  if (count != expected_size)
    return fail(Error(fmt::format("downloaded {} bytes from {}, expected {}", count,
                                  support::url_without_secrets(url.serialize()), expected_size)));
  auto id = git_objects::finish_object_id(std::move(hasher));
  if (id != blob_id)
    return fail(Error(fmt::format("blob {} failed oid verification: downloaded {}", blob_id, id)));
  if (auto v = verify_loose_blob(temp, blob_id, expected_size); !v) return fail(v.error());
  if (::fchmod(fd.get(), object_file_mode()) != 0)
    return fail(
        over(fmt::format("commit loose-object cache {}", show(final_path)), IoError::last()));
  // As for packs: replaced in one step, never missing for a clone installing meanwhile.
  if (auto renamed = rename_into_cache(temp, final_path); !renamed)
    return fail(
        over(fmt::format("commit loose-object cache {}", show(final_path)), renamed.error()));
  return CacheOutcome::Downloaded;
}

}  // namespace qm::cli::fastclone
