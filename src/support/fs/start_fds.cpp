#include "support/fs/start_fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace qm::support
