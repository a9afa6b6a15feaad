#include "pmx/ast_grep_run.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/descriptors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/thread_start.h"

namespace pelmisto::pmx {
namespace {

constexpr size_t kDefaultOutputLimit = size_t{256} << 20;
std::atomic<size_t> outputLimit{kDefaultOutputLimit};

// How often the watch looks at the output files.
constexpr std::chrono::milliseconds kWatchPeriod{50};

// The size of `path`, 0 when it cannot be read.
size_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

// Reads `path` into `text` unless it is past the limit; true when it is.
bool readWithinLimit(const std::string& path, std::string& text) {
  if (sizeOf(path) > AstGrepOutputLimit()) return true;
  auto read = core::ReadFile(path);
  if (read.ok()) text = std::move(*read);
  return text.size() > AstGrepOutputLimit();
}

}  // namespace

size_t AstGrepOutputLimit() { return outputLimit.load(); }

void SetAstGrepOutputLimit(size_t bytes) { outputLimit.store(bytes == 0 ? kDefaultOutputLimit : bytes); }

core::Result<std::unique_ptr<privateFolder>> privateFolder::Make() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "pelmisto-ast-grep-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::MakeSystemError("mkdtemp", pattern, errno);
  return std::unique_ptr<privateFolder>(new privateFolder(std::move(pattern)));
}

privateFolder::~privateFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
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
  scanOutput got;
  if (folder == nullptr) {
    core::RunResult run = core::Run(ctx, launch);
    got.error = std::move(run.error);
    got.out = std::move(run.out);
    got.err = std::move(run.err);
    return got;
  }
  launch.stdout_mode = core::OutputMode::kFile;
  launch.stdout_path = folder->Path() + "/" + name + ".out";
  launch.stderr_mode = core::OutputMode::kFile;
  launch.stderr_path = folder->Path() + "/" + name + ".err";
  auto [runCtx, cancel] = core::WithCancel(ctx);
  std::optional<outputWatch::handle> watched;
  if (watch != nullptr) watched = watch->Add({launch.stdout_path, launch.stderr_path}, cancel);
  core::RunResult run = core::Run(runCtx, launch);
  const bool stopped = watched && watch->Remove(*watched);
  cancel();
  got.error = std::move(run.error);
  got.overLimit =
      stopped || readWithinLimit(launch.stdout_path, got.out) || readWithinLimit(launch.stderr_path, got.err);
  if (got.overLimit) {
    got.out.clear();
    got.err.clear();
  }
  std::error_code ec;
  std::filesystem::remove(launch.stdout_path, ec);
  std::filesystem::remove(launch.stderr_path, ec);
  return got;
}

core::Error outputLimitError() {
  return core::Error::New(
      fmt::format("ast-grep failed: its output passed the limit of {} bytes, stderr: ", AstGrepOutputLimit()));
}

size_t childrenForDescriptors(size_t wanted) {
  // What one child holds at most while it starts: its three streams, the
  // pipes of standard input and of the start report, and a process handle.
  constexpr size_t kPerChild = 8;
  // Left for everything else this process does meanwhile.
  constexpr size_t kReserve = 16;
  const size_t free = core::FreeDescriptors();
  const size_t room = free > kReserve ? (free - kReserve) / kPerChild : 0;
  return std::max<size_t>(1, std::min(wanted, room));
}

}  // namespace pelmisto::pmx
