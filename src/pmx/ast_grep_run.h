// Runs of the ast-grep program for the AstGrep stage: output kept in files of
// a private folder and read back only up to a limit, and how many children
// may run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace pelmisto::pmx {

// The most one ast-grep run may print on each of its two streams, far above
// any real result; tests lower it.
size_t AstGrepOutputLimit();
// Sets the limit (0 puts the default back); for tests.
void SetAstGrepOutputLimit(size_t bytes);

// A private folder (mode 0700) under the system's temporary folder, removed
// with everything in it when the object ends.
class privateFolder {
 public:
  // Creates the folder; fails with the system's error.
  static core::Result<std::unique_ptr<privateFolder>> Make();
  ~privateFolder();
  privateFolder(const privateFolder&) = delete;
  privateFolder& operator=(const privateFolder&) = delete;
  // The folder's path.
  const std::string& Path() const { return path_; }

 private:
  explicit privateFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Watches the output files of running children and ends a child whose
// output passes the limit, so that a runaway printer fills neither memory
// nor the disk. One thread for the stage, started through the context; when
// none can be had the limit is checked only when each run ends.
class outputWatch {
 public:
  // Starts watching; `ctx` gives the thread starter.
  explicit outputWatch(const core::Context& ctx);
  // Stops the thread and joins it.
  ~outputWatch();
  outputWatch(const outputWatch&) = delete;
  outputWatch& operator=(const outputWatch&) = delete;

  // One watched run: its files and how to end it.
  struct entry {
    std::vector<std::string> files;
    std::function<void()> stop;
    bool over = false;  // the watch found an output past the limit
  };
  using handle = std::list<entry>::iterator;
  // Watches `files`, calling `stop` once when one passes the limit.
  handle Add(std::vector<std::string> files, std::function<void()> stop);
  // Ends the watch of a run; true when it was ended for its output.
  bool Remove(handle h);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<entry> entries_;  // guarded by mu_
  bool done_ = false;         // guarded by mu_
  std::optional<std::thread> thread_;
};

// What one run of ast-grep gave.
struct scanOutput {
  core::Error error;       // a start failure, an exit status other than 0, a kill
  std::string out;         // standard output
  std::string err;         // standard error
  bool overLimit = false;  // an output passed the limit; `out` and `err` are then empty
};

// Runs ast-grep with `args`, fed `input` on standard input when given (the
// null device otherwise), bounded by `ctx`, in a process group of its own.
// With a folder, standard output and error go to "<name>.out" and
// "<name>.err" in it, watched by `watch` and read back when within the
// limit; without one (no private folder could be made) they are collected in
// memory as they come.
scanOutput runAstGrep(const core::Context& ctx, std::vector<std::string> args, const std::optional<std::string>& input,
                      const privateFolder* folder, const std::string& name, outputWatch* watch);

// The error of a run whose output passed the limit.
core::Error outputLimitError();

// How many ast-grep children may run side by side: at most `wanted`, as
// many as the open-file limit leaves room for (each child holds a handful
// of descriptors while it starts and runs), and at least one.
size_t childrenForDescriptors(size_t wanted);

}  // namespace pelmisto::pmx
