#include "core/leftovers.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <dirent.h>
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <dirent.h>
#endif

namespace pelmisto::core {

namespace {

// The life of one place: free; taken while its thing is being made; naming a
// thing; held by the dying path while it ends the thing; done by it.
enum State : int { kFree = 0, kTaken = 1, kNamed = 2, kEnding = 3, kEnded = 4 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<int> kind{0};
  std::atomic<pid_t> pid{0};
  std::atomic<const char*> path{nullptr};
};

// Enough for every child and temporary path a run has at once (a few per
// agent judgment and per ast-grep run) many times over.
constexpr int kSlots = 4096;

// Constant-initialised: usable from the first moment to the last.
Slot gSlots[kSlots];
// One past the highest place ever taken: the walk stops there.
std::atomic<int> gUsed{0};
// Set by the dying path: no place can be taken from then on.
std::atomic<bool> gDying{false};

// The deepest folder the dying path descends into.
constexpr int kMaxDepth = 32;
// How long the dying path waits for starts and creations under way.
constexpr long kPendingWaitNanos = 1000L * 1000 * 1000;

long nowNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000L * 1000 * 1000 + ts.tv_nsec;
}

void pause1ms() {
  timespec ts{0, 1000L * 1000};
  ::nanosleep(&ts, nullptr);
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void removeTree(int parent, const char* name, int depth);

// Removes what the folder `fd` holds; true when a pass removed anything.
bool removeEntries(int fd, int depth) {
  bool removed = false;
#if defined(__linux__)
  // getdents64 is a plain system call: safe where a signal may have cut any
  // other code short.
  alignas(8) char buf[2048];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + off);
      off += entry->d_reclen;
      if (isDotOrDotDot(entry->d_name)) continue;
      removeTree(fd, entry->d_name, depth);
      removed = true;
    }
  }
#elif defined(__APPLE__)
  // The dying path runs on a thread of its own (not in a signal handler), so
  // the directory stream's allocation is safe there.
  const int dup_fd = ::dup(fd);
  if (dup_fd < 0) return false;
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    ::close(dup_fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (isDotOrDotDot(entry->d_name)) continue;
    removeTree(fd, entry->d_name, depth);
    removed = true;
  }
  ::closedir(dir);
#endif
  return removed;
}

// Removes `name` in the folder `parent`: a file at once, a folder with what
// it holds.
void removeTree(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  // A folder: EISDIR on Linux, EPERM on macOS.
  if (errno != EISDIR && errno != EPERM) return;
  if (depth < kMaxDepth) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Removing while reading may hide entries from the same pass: read
      // again until a pass finds nothing.
      for (int pass = 0; pass < 4 && removeEntries(fd, depth + 1); ++pass) {
        ::lseek(fd, 0, SEEK_SET);
      }
      ::close(fd);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

bool isChild(int kind) {
  return kind == static_cast<int>(Leftover::kGroup) || kind == static_cast<int>(Leftover::kProcess);
}

// Ends what the place names, when it is of the wanted sort.
void endSlot(Slot& slot, bool children) {
  if (isChild(slot.kind.load()) != children) return;
  int named = kNamed;
  if (!slot.state.compare_exchange_strong(named, kEnding)) return;
  const int kind = slot.kind.load();
  if (kind == static_cast<int>(Leftover::kGroup)) {
    ::kill(-slot.pid.load(), SIGKILL);
  } else if (kind == static_cast<int>(Leftover::kProcess)) {
    ::kill(slot.pid.load(), SIGKILL);
  } else if (const char* path = slot.path.load()) {
    if (kind == static_cast<int>(Leftover::kFolder)) {
      removeTree(AT_FDCWD, path, 0);
    } else {
      ::unlink(path);
    }
  }
  slot.state.store(kEnded);
}

// Stops new places, then ends every named place of the wanted sort, waiting
// (bounded) for those being made.
void walk(bool children) {
  gDying.store(true);
  const long deadline = nowNanos() + kPendingWaitNanos;
  const int used = gUsed.load();
  for (int i = 0; i < used; ++i) {
    Slot& slot = gSlots[i];
    while (slot.state.load() == kTaken && nowNanos() < deadline) pause1ms();
    endSlot(slot, children);
  }
}

}  // namespace

bool LeftoverRecord::Take() {
  Forget();
  for (int i = 0; i < kSlots; ++i) {
    int free = kFree;
    if (!gSlots[i].state.compare_exchange_strong(free, kTaken)) continue;
    int used = gUsed.load();
    while (used < i + 1 && !gUsed.compare_exchange_weak(used, i + 1)) {
    }
    // Taken first, then the dying flag read: either this start is seen by
    // the dying path, or the dying path is seen here.
    if (gDying.load()) {
      gSlots[i].state.store(kFree);
      return false;
    }
    slot_ = i;
    return true;
  }
  return false;
}

void LeftoverRecord::SetChild(Leftover kind, pid_t pid) {
  if (slot_ < 0) return;
  Slot& slot = gSlots[slot_];
  slot.kind.store(static_cast<int>(kind));
  slot.pid.store(pid);
  slot.path.store(nullptr);
  slot.state.store(kNamed);
}

void LeftoverRecord::SetPath(Leftover kind, std::string path) {
  if (slot_ < 0) return;
  Slot& slot = gSlots[slot_];
  path_ = std::move(path);
  slot.kind.store(static_cast<int>(kind));
  slot.pid.store(0);
  slot.path.store(path_.c_str());
  slot.state.store(kNamed);
}

void LeftoverRecord::Forget() {
  if (slot_ < 0) return;
  Slot& slot = gSlots[slot_];
  for (;;) {
    int state = slot.state.load();
    if (state == kEnding) {
      // The dying path is ending it this moment; it never waits on us.
      pause1ms();
      continue;
    }
    if (slot.state.compare_exchange_strong(state, kFree)) break;
  }
  slot_ = -1;
  path_.clear();
}

void EndLeftovers() {
  walk(true);
  walk(false);
}

}  // namespace pelmisto::core
