/*
 * Takes a snapshot of the process's open descriptors, each with the device and inode it refers to,
 * and answers later questions against it. The snapshot is shared under a mutex, and a question
 * that finds none takes it on the spot. It has to precede the filling of closed standard numbers,
 * which would otherwise count as open. Separately, an atomic flag remembers a lost reader, and a
 * path is followed link by link to a descriptor number.
 */
#include "support/fs/start_fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace qm::support {

namespace {

using Identity = std::pair<dev_t, ino_t>;

struct Record {
  std::mutex mutex;
  bool taken = false;
  std::map<int, Identity> open;  // guarded by `mutex`
};

Record& record() {
  static Record* r = new Record();  // never destroyed: a pool thread may ask during exit
  return *r;
}

// The caller holds `r.mutex`. Clearing first keeps descriptors of an earlier record out of the new
// one.
void take(Record& r) {
  r.open.clear();
  r.taken = true;
  auto add = [&](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0) r.open.emplace(fd, Identity{st.st_dev, st.st_ino});
  };
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long n = std::strtol(e->d_name, &end, 10);
      // Drops "." and "..", which do not parse as numbers, and the listing's own descriptor, which
      // closes with it.
      if (end == e->d_name || *end != '\0' || n == ::dirfd(dir)) continue;
      add(static_cast<int>(n));
    }
    ::closedir(dir);
    return;
  }
  // Without /proc no path can name a descriptor either; the low numbers still count.
  for (int fd = 0; fd < 1024; ++fd) add(fd);
}

}  // namespace

void note_start_descriptors() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  take(r);
}

bool open_at_start(int fd) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.taken) take(r);
  auto it = r.open.find(fd);
  struct stat st;
  // The number alone proves nothing, since a closed one is given out again; device and inode must
  // match too.
  return it != r.open.end() && ::fstat(fd, &st) == 0 &&
         it->second == Identity{st.st_dev, st.st_ino};
}

bool closed_at_start(int fd) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.taken) take(r);
  return fd >= 0 && fd <= 2 && !r.open.contains(fd);
}

namespace {
std::atomic<bool> g_reader_gone{false};
}  // namespace

void note_reader_gone() {
  g_reader_gone.store(true);
}

bool reader_went_away() {
  return g_reader_gone.load();
}

void fill_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free number is `fd` itself, as the lower ones are open by now.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // If open returned `fd` itself the work is done, and closing `null` would undo it.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

std::optional<int> descriptor_named(const std::filesystem::path& path) {
  const std::string own = fmt::format("/proc/{}/", ::getpid());
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    const std::filesystem::path parent = p.has_parent_path() ? p.parent_path() : ".";
    // Only the parent is resolved, as resolving the last link too would lose the number. With
    // /dev/stdout linked to /proc/self/fd/1, /dev does not match, but the next hop does and gives
    // 1.
    if (char* dir = ::realpath(parent.c_str(), nullptr)) {
      const std::string real(dir);
      std::free(dir);
      // /proc/PID/fd, or /proc/PID/task/TID/fd (/proc/thread-self/fd).
      bool lists_ours = false;
      if (real.starts_with(own)) {
        const std::string_view rest = std::string_view(real).substr(own.size());
        // In "task/77/fd" the slash found from position 5 is at 7, which is 10 - 3, so exactly one
        // name stands between.
        lists_ours = rest == "fd" || (rest.starts_with("task/") && rest.ends_with("/fd") &&
                                      rest.find('/', 5) == rest.size() - 3);
      }
      const std::string name = p.filename().string();
      // At most nine digits, so `stoi` cannot overflow.
      if (lists_ours && !name.empty() &&
          name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10)
        return std::stoi(name);
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::error_code ec;
    std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) return std::nullopt;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return std::nullopt;
}

}  // namespace qm::support
