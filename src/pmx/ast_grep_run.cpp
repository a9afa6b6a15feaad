#include "pmx/ast_grep_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/body_excerpt.h"
#include "core/descriptors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/thread_start.h"

namespace pelmisto::pmx {
namespace {

constexpr size_t kDefaultOutputLimit = size_t{256} << 20;
std::atomic<size_t> outputLimit{kDefaultOutputLimit};

// What one child holds at most while it starts and its output is read back:
// its three streams, the pipes of standard input and of the start report,
// the run's waker, a process handle, and a file being written or read.
constexpr size_t kDescriptorsPerChild = 10;

// How often the watch looks at the output files.
constexpr std::chrono::milliseconds kWatchPeriod{50};

// The size of `path`, 0 when it cannot be read.
size_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// Reads the output file `path` into `text`, or sets `over` (leaving `text`
// empty) when it is past the limit.
core::Error readBack(const std::string& path, std::string& text, bool& over) {
  if (sizeOf(path) > AstGrepOutputLimit()) {
    over = true;
    return {};
  }
  auto read = core::ReadFile(path);
  if (!read.ok()) return core::Error::Wrap("reading its output", read.error());
  text = std::move(*read);
  if (text.size() > AstGrepOutputLimit()) over = true;
  return {};
}

// Reads `size` bytes of the open file `fd` from `offset` into `excerpt`.
core::Error readRange(int fd, const std::string& path, size_t offset, size_t size, core::OutputExcerpt& excerpt) {
  std::string buf(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::MakeSystemError("read", path, errno);
    if (n == 0) break;  // the file is shorter than it was
    got += static_cast<size_t>(n);
  }
  excerpt.Add(std::string_view(buf.data(), got));
  return {};
}

// Reads of the standard error file `path` only what an error text quotes
// (its beginning and its end) into `text`, or sets `over` when it is past
// the limit.
core::Error readExcerptBack(const std::string& path, std::string& text, bool& over) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::Wrap("reading its output", core::MakeSystemError("open", path, errno));
  core::Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) err = core::MakeSystemError("stat", path, errno);
  const auto size = err ? size_t{0} : static_cast<size_t>(st.st_size);
  if (!err && size > AstGrepOutputLimit()) over = true;
  if (!err && !over) {
    core::OutputExcerpt excerpt;
    const size_t head = std::min(size, excerpt.HeadBytes());
    const size_t tail = std::min(size - head, excerpt.TailBytes());
    err = readRange(fd, path, 0, head, excerpt);
    excerpt.Skip(size - head - tail);
    if (!err) err = readRange(fd, path, size - tail, tail, excerpt);
    if (!err) text = excerpt.Text();
  }
  ::close(fd);
  if (err) return core::Error::Wrap("reading its output", err);
  return {};
}

// Removes a file, or an empty folder.
void removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ::rmdir(path.c_str());
}

}  // namespace

size_t AstGrepOutputLimit() { return outputLimit.load(); }

void SetAstGrepOutputLimit(size_t bytes) { outputLimit.store(bytes == 0 ? kDefaultOutputLimit : bytes); }

core::Result<std::unique_ptr<privateFolder>> privateFolder::Make() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "pelmisto-ast-grep-XXXXXX").string();
  // Known to the dying path before it exists, until it has been removed.
  auto leftover = std::make_unique<core::LeftoverRecord>();
  if (!leftover->Take()) return core::Error::New("mkdtemp " + pattern + ": the process is ending");
  if (::mkdtemp(pattern.data()) == nullptr) return core::MakeSystemError("mkdtemp", pattern, errno);
  leftover->SetPath(core::Leftover::kFolder, pattern);
  return std::unique_ptr<privateFolder>(new privateFolder(std::move(pattern), std::move(leftover)));
}

privateFolder::~privateFolder() {
  // Later names first: a folder's files come after the folder's own name.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) removeEntry(*it);
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) {
    // Something not made through Entry: list the folder after all.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string privateFolder::Entry(const std::string& name) const {
  std::string path = path_ + "/" + name;
  std::lock_guard lock(mu_);
  entries_.insert(path);
  return path;
}

void privateFolder::Remove(const std::string& path) const {
  removeEntry(path);
  std::lock_guard lock(mu_);
  entries_.erase(path);
}

outputWatch::outputWatch(const core::Context& ctx) {
  auto thread = core::StartThread(ctx, [this] { loop(); });
  if (thread.ok()) thread_ = std::move(*thread);
}

outputWatch::~outputWatch() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_) thread_->join();
}

outputWatch::handle outputWatch::Add(std::vector<std::string> files, std::function<void()> stop) {
  std::lock_guard lock(mu_);
  return entries_.insert(entries_.end(), entry{std::move(files), std::move(stop), false});
}

bool outputWatch::Remove(handle h) {
  std::lock_guard lock(mu_);
  const bool over = h->over;
  entries_.erase(h);
  return over;
}

void outputWatch::loop() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, kWatchPeriod, [this] { return done_; })) {
    std::vector<std::function<void()>> stops;
    for (entry& e : entries_) {
      if (e.over) continue;
      for (const std::string& file : e.files) {
        if (sizeOf(file) > AstGrepOutputLimit()) {
          e.over = true;
          stops.push_back(e.stop);
          break;
        }
      }
    }
    lock.unlock();
    for (const auto& stop : stops) stop();
    lock.lock();
  }
}

scanOutput runAstGrep(const core::Context& ctx, std::vector<std::string> args, const std::optional<std::string>& input,
                      const privateFolder* folder, const std::string& name, outputWatch* watch) {
  core::ProcessSpec launch;
  launch.program = "ast-grep";
  launch.args = std::move(args);
  if (input) {
    launch.stdin_mode = core::InputMode::kBytes;
    launch.stdin_data = *input;
  }
  // Whatever ast-grep starts ends with it, and a straggler that left its
  // group cannot keep the scan waiting on the output.
  launch.group = core::ProcessGroup::kOwn;
  launch.output_grace = core::kOutputGrace;
  // Standard error is only quoted in an error text.
  launch.stderr_keep = core::CaptureKeep::kExcerpt;
  scanOutput got;
  if (folder == nullptr) {
    core::RunResult run = core::Run(ctx, launch);
    got.error = std::move(run.error);
    got.out = std::move(run.out);
    got.err = std::move(run.err);
    return got;
  }
  launch.stdout_mode = core::OutputMode::kFile;
  launch.stdout_path = folder->Entry(name + ".out");
  launch.stderr_mode = core::OutputMode::kFile;
  launch.stderr_path = folder->Entry(name + ".err");
  // Output files are appended to: nothing of an earlier attempt may stay.
  folder->Remove(launch.stdout_path);
  folder->Remove(launch.stderr_path);
  auto [runCtx, cancel] = core::WithCancel(ctx);
  std::optional<outputWatch::handle> watched;
  if (watch != nullptr) watched = watch->Add({launch.stdout_path, launch.stderr_path}, cancel);
  core::RunResult run = core::Run(runCtx, launch);
  const bool stopped = watched && watch->Remove(*watched);
  cancel();
  got.error = std::move(run.error);
  got.overLimit = stopped;
  // A child that never started (a start failure, a context already ended)
  // left no output to read. Nor is anything read of a child that was given
  // up (its context ended: a file before it failed, or the run is being
  // stopped), whose output nobody would use.
  const bool started = run.status.exited || run.status.signal != 0;
  if (ctx.Done()) {
    if (!got.error) got.error = ctx.Err();
  } else if (!got.overLimit && started) {
    core::Error read = readBack(launch.stdout_path, got.out, got.overLimit);
    if (!read && !got.overLimit) read = readExcerptBack(launch.stderr_path, got.err, got.overLimit);
    if (read) got.error = std::move(read);
  }
  if (got.overLimit) {
    got.out.clear();
    got.err.clear();
  }
  folder->Remove(launch.stdout_path);
  folder->Remove(launch.stderr_path);
  return got;
}

scanOutput withRoom(const core::Context& ctx, const std::function<scanOutput()>& attempt) {
  scanOutput got;
  core::Error err = core::DescriptorBudget::Shared().WithRoom(ctx, kDescriptorsPerChild, [&] {
    got = attempt();
    return got.error;
  });
  // The last attempt's error, or the context's when none was made.
  got.error = std::move(err);
  return got;
}

core::Error outputLimitError() {
  return core::Error::New(
      fmt::format("ast-grep failed: its output passed the limit of {} bytes, stderr: ", AstGrepOutputLimit()));
}

size_t childrenForDescriptors(size_t wanted) { return core::ChildrenThatFit(wanted, kDescriptorsPerChild); }

}  // namespace pelmisto::pmx
