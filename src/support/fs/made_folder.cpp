#include "support/fs/made_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/fs/fd_io.hpp"
#include "support/fs/read_file.hpp"

namespace qm::support {

namespace {

using Why = KeptFolder::Why;

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::unexpected<KeptFolder> kept_as(Why why, std::string_view entry = {}, IoError error = {}) {
  return std::unexpected(KeptFolder{why, std::string(entry), std::move(error)});
}

struct MadeEntry {
  std::string name;
  struct stat st {};
};

// One entry of the folder against the file of its name.
std::expected<MadeEntry, KeptFolder> check_made_entry(int dir_fd, std::string_view name,
                                                      const MadeFile& file) {
  MadeEntry checked{std::string(name)};
  struct stat& st = checked.st;
  if (::fstatat(dir_fd, checked.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return kept_as(Why::Unreadable, name, IoError::last());
  // One link only: a second name would be a file that lives on elsewhere.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return kept_as(Why::NotAFile, name);
  if (static_cast<std::size_t>(st.st_size) > file.limit) return kept_as(Why::ForeignContent, name);
  // Read as it is: a file without the owner's read bit is not one the program leaves there.
  auto opened = open_regular_file(checked.name, {.follow_links = false, .dir_fd = dir_fd});
  if (!opened) {
    if (is_not_regular(opened.error())) return kept_as(Why::NotAFile, name);
    return kept_as(Why::Unreadable, name, std::move(opened.error()));
  }
  if (!same_object(opened->st, st)) return kept_as(Why::NotAFile, name);
  auto content = read_whole(*opened, file.limit);
  if (!content) {
    if (content.error().code.value() == EFBIG) return kept_as(Why::ForeignContent, name);
    return kept_as(Why::Unreadable, name, std::move(content.error()));
  }
  if (!file.ours(*content)) return kept_as(Why::ForeignContent, name);
  return checked;
}

// The folder's entries, each one of `files` and holding what it should. The listing stops at
// the first entry that is not, so a folder of any size costs little.
std::expected<std::vector<MadeEntry>, KeptFolder> check_made_entries(
    int dir_fd, std::span<const MadeFile> files) {
  UniqueFd listing_fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd.valid()) return kept_as(Why::Unreadable, {}, IoError::last());
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd.get()), ::closedir);
  if (!listing) return kept_as(Why::Unreadable, {}, IoError::last());
  listing_fd.release();
  std::vector<MadeEntry> found;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return kept_as(Why::Unreadable, {}, IoError::last());
      return found;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto file = std::ranges::find(files, name, &MadeFile::name);
    if (file == files.end()) return kept_as(Why::ForeignEntry, name);
    auto checked = check_made_entry(dir_fd, name, *file);
    if (!checked) return std::unexpected(std::move(checked.error()));
    found.push_back(std::move(*checked));
  }
}

}  // namespace

std::expected<void, KeptFolder> remove_made_folder(int parent_fd, const std::string& name,
                                                   int dir_fd, std::span<const MadeFile> files) {
  struct stat folder {};
  if (::fstat(dir_fd, &folder) != 0) return kept_as(Why::Failed, {}, IoError::last());
  if (folder.st_nlink == 0) return {};  // removed already
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid()) return kept_as(Why::NotOurs);
  // Checked as it is, so that a folder that stays keeps its mode.
  auto entries = check_made_entries(dir_fd, files);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Known now to hold only what the program wrote, it gets the owner's write bit to be emptied
  // (a umask of 277 leaves it none). Others who may write in it could put a file of the user's
  // in an entry's place between the check and its removal: they are shut out, and it is checked
  // again. Should it stay after all, it gets its mode back.
  const mode_t mode = folder.st_mode & 07777;
  const mode_t emptied = (mode | S_IWUSR) & ~mode_t{022};
  if (emptied != mode && ::fchmod(dir_fd, emptied) != 0)
    return kept_as(Why::Failed, {}, IoError::last());
  const auto kept = [&](KeptFolder why) -> std::unexpected<KeptFolder> {
    if (emptied != mode) (void)::fchmod(dir_fd, mode);
    return std::unexpected(std::move(why));
  };
  if ((mode & 022) != 0) {
    entries = check_made_entries(dir_fd, files);
    if (!entries) return kept(std::move(entries.error()));
  }
  for (const MadeEntry& entry : *entries) {
    struct stat now {};
    if (::fstatat(dir_fd, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return kept({Why::Failed, entry.name, IoError::last()});
    }
    if (!same_object(now, entry.st)) return kept({Why::Changed, entry.name, {}});
    if (::unlinkat(dir_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT)
      return kept({Why::Failed, entry.name, IoError::last()});
  }
  // No system call removes a folder by its descriptor: the name must still lead to this one,
  // and goes at once. Only an empty folder can go that way, and whoever could swap another in
  // by then could remove an empty one themselves, so nothing of the user's is lost in the gap.
  struct stat named {};
  if (::fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_object(named, folder))
    return kept({Why::Changed, {}, {}});
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
    return kept({Why::Failed, {}, IoError::last()});
  return {};
}

}  // namespace qm::support
