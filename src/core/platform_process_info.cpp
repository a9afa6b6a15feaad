#include "core/platform_process_info.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/text_trim.h"

#ifdef __APPLE__
#include <libproc.h>
#include <mach-o/dyld.h>
#endif

namespace pelmisto::core {

namespace {

// Names of this length or more may have been cut by the system.
constexpr size_t kMaybeCut = 15;

// `path` with every symbolic link resolved.
Result<std::string> resolveLinks(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return MakeSystemError("realpath", path, errno);
  std::string out(real);
  std::free(real);
  return out;
}

// The name the system keeps for `pid`, possibly cut short.
Result<std::string> shortName(pid_t pid) {
#ifdef __APPLE__
  char buf[2 * MAXCOMLEN + 1] = {};
  if (::proc_name(pid, buf, sizeof buf) <= 0)
    return MakeSystemError("proc_name", std::to_string(pid), errno ? errno : ESRCH);
  return std::string(buf);
#else
  auto comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return comm.error();
  std::string name = *comm;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
#endif
}

// The full name from ps, when it is a longer form of `cut`; else `cut`.
std::string completeFromPs(const Context& ctx, pid_t pid, const std::string& cut) {
  ProcessSpec launch;
  launch.program = "ps";
  launch.args = {"-o", "comm=", "-p", std::to_string(pid)};
  launch.stderr_mode = OutputMode::kDiscard;
  launch.timeout = std::chrono::seconds(5);
  launch.output_limit = 4096;  // one program's name
  RunResult res = Run(ctx, launch);
  if (res.error) return cut;
  std::string full(TrimSpace(res.out));
  // macOS ps gives the whole path of the program.
  if (auto slash = full.find_last_of('/'); slash != std::string::npos) full.erase(0, slash + 1);
  return full.size() > cut.size() && full.compare(0, cut.size(), cut) == 0 ? full : cut;
}

}  // namespace

Result<std::string> ExecutablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) return Error::New("executable path is not available");
  return resolveLinks(buf.data());
#else
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return MakeSystemError("readlink", "/proc/self/exe", errno);
  return resolveLinks(std::string(buf.data(), static_cast<size_t>(n)));
#endif
}

pid_t ParentProcessID() { return ::getppid(); }

Result<std::string> ProcessName(const Context& ctx, pid_t pid) {
  auto name = shortName(pid);
  if (!name) return name.error();
  if (name->size() >= kMaybeCut) return completeFromPs(ctx, pid, *name);
  return name;
}

}  // namespace pelmisto::core
