#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "core/leftovers.h"
#include "core/unique_fd.h"

namespace pelmisto::core {

Error MakeSystemError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += std::strerror(code);
  return Error::Typed(std::move(text), std::make_shared<SystemError>(std::string(op), std::string(path), code));
}

bool IsNotExist(const Error& err) {
  const auto* se = ErrorAs<SystemError>(err);
  return se && se->code == ENOENT;
}

namespace {

// Unit tests only: where WriteFileAtomic holds a write before its rename.
std::atomic<void (*)(const std::string&)> gHoldBeforeRename{nullptr};

// How old an unlocked temporary file must be before a cleaner takes it for a
// killed run's: a live write locks its file just after creating it.
constexpr std::chrono::seconds kLeftoverAge{5};

// Locks the new temporary file open as `fd` for its writer, so that no
// cleaner in another run removes it; 0, or the errno of a failure. A file
// system without locks leaves it unlocked (0): no cleaner can lock, and so
// remove, a file there either.
int lockForWriter(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  return errno == EWOULDBLOCK ? EWOULDBLOCK : 0;
}

// The folder of `path` ("." when it names none) and its last element.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Puts the text of the symbolic link at `path` into `data`.
Error readLinkText(const std::string& path, std::string& data) {
  data.resize(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), data.data(), data.size());
    if (n < 0) {
      data.clear();
      return MakeSystemError("readlink", path, errno);
    }
    if (static_cast<size_t>(n) < data.size()) {
      data.resize(static_cast<size_t>(n));
      return {};
    }
    data.resize(data.size() * 2);  // the text may have been cut: try with more room
  }
}

// Reads everything from `fd` into `data`; `room` is the first read's size.
Error readAll(int fd, const std::string& path, size_t room, std::string& data) {
  size_t len = 0;
  for (;;) {
    if (data.size() < len + room) data.resize(len + room);
    ssize_t n = ::read(fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      data.clear();
      return MakeSystemError("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == data.size()) room = 65536;
  }
  data.resize(len);
  return {};
}

}  // namespace

Error ReadFileInto(const std::string& path, std::string& data, Links links) {
  data.clear();
  // Non-blocking, so that opening a FIFO cannot wait for a writer; a regular
  // file reads the same either way.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (links == Links::kLinkText) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int code = errno;
    struct stat lst {};
    if (links == Links::kLinkText && code == ELOOP && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return readLinkText(path, data);
    }
    return MakeSystemError("open", path, code);
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return MakeSystemError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return MakeSystemError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return Error::Typed("read " + path + ": not a regular file", std::make_shared<SystemError>("read", path, EINVAL));
  }
  // One byte more than the size, so that a file that did not grow ends with
  // a single read followed by the one that sees the end.
  return readAll(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536, data);
}

Result<std::string> ReadFile(const std::string& path, Links links) {
  std::string data;
  if (auto err = ReadFileInto(path, data, links)) return err;
  return data;
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : MakeSystemError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MakeDirs(dir.substr(0, slash), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return MakeSystemError("mkdir", dir, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const auto [dir, base] = splitPath(path);
  std::random_device rd;
  std::string tmp = dir + "/." + base + ".tmp";
  // Known to the dying path from before the temporary file exists until it
  // is renamed or removed, so a run that dies meanwhile leaves nothing.
  LeftoverRecord record;
  if (!record.Take()) return Error::New("open " + tmp + ": the process is ending");
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/." + base + ".tmp" + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return MakeSystemError("open", tmp, errno);
  }
  if (fd < 0) return MakeSystemError("open", tmp, EEXIST);
  record.SetPath(Leftover::kFile, tmp);
  auto fail = [&](std::string_view op, int code) {
    ::unlink(tmp.c_str());  // while the lock still marks the file as ours
    ::close(fd);
    return MakeSystemError(op, tmp, code);
  };
  // Locked from now until renamed or removed: a live write, that no cleaner
  // takes for a killed run's leftover.
  if (const int code = lockForWriter(fd); code != 0) return fail("lock", code);
  // The umask may have narrowed the mode given to open.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (auto hold = gHoldBeforeRename.load()) hold(tmp);
  // Renamed before the descriptor is closed: the lock ends with the close,
  // so the file is never unlocked under its temporary name.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return MakeSystemError("rename", path, code);
  }
  // Its data was flushed, so the file in place is whole; a failed close is
  // reported all the same.
  if (::close(fd) != 0) return MakeSystemError("close", path, errno);
  return {};
}

void HoldAtomicWritesForTest(void (*hold)(const std::string& tmp)) { gHoldBeforeRename.store(hold); }

namespace {

// True for the name of the temporary file that WriteFileAtomic makes for a
// file named `base`: "." base ".tmp" and digits.
bool isTemporaryName(std::string_view name, std::string_view base) {
  const std::string prefix = "." + std::string(base) + ".tmp";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// True when `a` and `b` describe the same file.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary file `name` in the folder `dir_fd` when it is what a
// killed run left: a regular file (never a link), old enough that its writer
// had time to lock it, and not locked. The lock of a live write ends only
// with its rename or removal (or its process), so a write under way is never
// removed. The file is held open only while it is judged.
void removeIfLeftover(int dir_fd, const std::string& name, time_t now) {
  struct stat named {};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return;
  // Non-blocking: should the name now lead to a FIFO, the open does not wait.
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return;  // out of descriptors, say: the file stays for a later run
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(st, named)) return;
  // A young file (or one dated in the future) may be a write that has not
  // taken its lock yet.
  if (now - st.st_mtime < kLeftoverAge.count()) return;
  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) return;  // a live write holds it
  // Removed by name: only while the name still leads to the file judged.
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, named)) return;
  ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

void RemoveAtomicWriteLeftovers(const std::string& path) {
  const auto [dir, base] = splitPath(path);
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;
  const int fd = ::dirfd(folder);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    if (isTemporaryName(entry->d_name, base)) names.emplace_back(entry->d_name);
  }
  const time_t now = ::time(nullptr);
  for (const auto& name : names) removeIfLeftover(fd, name, now);
  ::closedir(folder);
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return Error::New("$HOME is not defined");
}

Result<std::string> CurrentDir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return MakeSystemError("getwd", "", errno);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace pelmisto::core
