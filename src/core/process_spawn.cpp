#include "core/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/pipe.h"

namespace pelmisto::core::process_internal {

namespace {

// posix_spawn_file_actions_t with a destructor.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// posix_spawnattr_t with a destructor.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Both ends of a new pipe, closed on exec from the start.
Error makePipe(UniqueFd& read_end, UniqueFd& write_end) {
  auto p = MakePipe();
  if (!p) {
    const auto* sys = ErrorAs<SystemError>(p.error());
    return StartFailure("pipe", "", sys != nullptr ? sys->code : EMFILE);
  }
  read_end = std::move(p->read_end);
  write_end = std::move(p->write_end);
  return {};
}

// Opens `path` closed on exec, retrying on EINTR.
Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return StartFailure("open", path, errno);
  return UniqueFd(fd);
}

// Moves `fd` above the standard descriptors, so that placing one stream on
// 0, 1 or 2 in the child never overwrites the source of another.
Error aboveStdio(UniqueFd& fd) {
  if (!fd || fd.Get() > 2) return {};
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return StartFailure("fcntl", "", errno);
  fd.Reset(moved);
  return {};
}

// The child's ends (to place on 0, 1, 2; empty means inherit) and ours.
struct Streams {
  std::array<UniqueFd, 3> child;
  std::array<UniqueFd, 3> ours;
};

Error setUpStdin(const ProcessSpec& launch, Streams& s) {
  switch (launch.stdin_mode) {
    case InputMode::kNull: {
      auto fd = openFile("/dev/null", O_RDONLY, 0);
      if (!fd) return fd.error();
      s.child[0] = std::move(*fd);
      return {};
    }
    case InputMode::kBytes:
    case InputMode::kPipe:
      return makePipe(s.child[0], s.ours[0]);
    case InputMode::kInherit:
      return {};
  }
  return {};
}

Error setUpOutput(OutputMode mode, const std::string& path, int n, Streams& s) {
  switch (mode) {
    case OutputMode::kDiscard: {
      auto fd = openFile("/dev/null", O_WRONLY, 0);
      if (!fd) return fd.error();
      s.child[n] = std::move(*fd);
      return {};
    }
    case OutputMode::kFile: {
      auto fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (!fd) return fd.error();
      s.child[n] = std::move(*fd);
      return {};
    }
    case OutputMode::kCapture:
    case OutputMode::kPipe:
      return makePipe(s.ours[n], s.child[n]);
    case OutputMode::kInherit:
      return {};
  }
  return {};
}

Result<Streams> setUpStreams(const ProcessSpec& launch) {
  Streams s;
  if (Error e = setUpStdin(launch, s)) return e;
  if (Error e = setUpOutput(launch.stdout_mode, launch.stdout_path, 1, s)) return e;
  if (Error e = setUpOutput(launch.stderr_mode, launch.stderr_path, 2, s)) return e;
  for (auto& fd : s.child) {
    if (Error e = aboveStdio(fd)) return e;
  }
  return s;
}

// The actions the child runs before exec: directory, streams, and closing
// every other descriptor.
Error fillActions(posix_spawn_file_actions_t* fa, const ProcessSpec& launch, const Streams& s) {
  int rc = 0;
  if (!launch.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, launch.dir.c_str());
  for (int n = 0; n < 3 && rc == 0; ++n) {
    if (s.child[n]) {
      rc = posix_spawn_file_actions_adddup2(fa, s.child[n].Get(), n);
    } else {
#ifdef __APPLE__
      // POSIX_SPAWN_CLOEXEC_DEFAULT closes even 0-2 unless told otherwise.
      rc = posix_spawn_file_actions_addinherit_np(fa, n);
#endif
    }
  }
#if defined(__GLIBC__) && !defined(__APPLE__)
#if __GLIBC_PREREQ(2, 34)
  // Descriptors opened elsewhere without O_CLOEXEC must not reach the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
#endif
  if (rc != 0) return StartFailure("posix_spawn_file_actions", "", rc);
  return {};
}

// A clean signal state for the child: nothing blocked (the spawning thread
// may block SIGPIPE while it writes) and SIGPIPE back to its default.
Error fillAttr(posix_spawnattr_t* attr, ProcessGroup group) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (group == ProcessGroup::kOwn) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(attr, flags);
  // Process group 0: a new group whose id is the child's own.
  if (rc == 0 && group == ProcessGroup::kOwn) rc = posix_spawnattr_setpgroup(attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &pipe_only);
  if (rc != 0) return StartFailure("posix_spawnattr", "", rc);
  return {};
}

// Pointers into `strings`, ending with a null pointer, as execve wants.
std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The working directory must exist and be a directory; checked here because
// a failing chdir inside posix_spawn looks like a failing exec.
Error checkDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return StartFailure("chdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return StartFailure("chdir", dir, ENOTDIR);
  return {};
}

}  // namespace

Error StartFailure(std::string_view op, std::string_view path, int code) {
  Error sys = MakeSystemError(op, path, code);
  std::string text = sys.Text();
  return Error::Typed(std::move(text), std::make_shared<StartError>(code), sys);
}

Result<Spawned> Spawn(const std::string& path, const ProcessSpec& launch) {
  if (Error e = checkDir(launch.dir)) return e;
  auto streams = setUpStreams(launch);
  if (!streams) return streams.error();
  FileActions fa;
  if (Error e = fillActions(&fa.fa, launch, *streams)) return e;
  SpawnAttr attr;
  if (Error e = fillAttr(&attr.attr, launch.group)) return e;

  std::vector<std::string> argv_strings;
  argv_strings.reserve(launch.args.size() + 1);
  argv_strings.push_back(launch.program);
  argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv = cStrings(argv_strings);
  const std::vector<std::string> env = launch.env ? *launch.env : InheritedEnvironment();
  std::vector<char*> envp = cStrings(env);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) {
    if (Error e = checkDir(launch.dir)) return e;  // removed since the first check
    return StartFailure("fork/exec", path, rc);
  }
  Spawned out;
  out.pid = pid;
  out.stdin_fd = std::move(streams->ours[0]);
  out.stdout_fd = std::move(streams->ours[1]);
  out.stderr_fd = std::move(streams->ours[2]);
  return out;
}

UniqueFd OpenPidFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // The kernel sets close-on-exec on a pidfd; older kernels answer ENOSYS.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return {};
}

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace pelmisto::core::process_internal
