// Runs of the ast-grep program for the AstGrep stage: output kept in files of
// a private folder and read back only up to a limit, and how many children
// may run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/leftovers.h"
#include "core/result.h"

namespace pelmisto::pmx {

// The most one ast-grep run may print on each of its two streams, far above
// any real result; tests lower it.
size_t AstGrepOutputLimit();
// Sets the limit (0 puts the default back); for tests.
void SetAstGrepOutputLimit(size_t bytes);

// A private folder (mode 0700) under the system's temporary folder, made
// and removed here only. Everything put in it is made under a name from
// Entry, so that removing it needs no listing of the folder (which takes a
// descriptor that may be lacking just then): when the object ends, every
// entry goes, then the folder.
class privateFolder {
 public:
  // Creates the folder; fails with the system's error.
  static core::Result<std::unique_ptr<privateFolder>> Make();
  ~privateFolder();
  privateFolder(const privateFolder&) = delete;
  privateFolder& operator=(const privateFolder&) = delete;
  // The folder's path.
  const std::string& Path() const { return path_; }
  // The path of `name` (a file, or a folder of files) in the folder,
  // recorded for the removal before anything is made there.
  std::string Entry(const std::string& name) const;
  // Removes an entry (a file, or a folder emptied first) now.
  void Remove(const std::string& path) const;

 private:
  privateFolder(std::string path, std::unique_ptr<core::LeftoverRecord> leftover)
      : path_(std::move(path)), leftover_(std::move(leftover)) {}
  std::string path_;
  std::unique_ptr<core::LeftoverRecord> leftover_;  // forgotten once the folder is removed
  mutable std::mutex mu_;
  mutable std::set<std::string> entries_;  // guarded by mu_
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
  std::string err;         // standard error, as core::OutputExcerpt quotes it
  bool overLimit = false;  // an output passed the limit; `out` and `err` are then empty
};

// Runs ast-grep with `args`, fed `input` on standard input when given (the
// null device otherwise), bounded by `ctx`, in a process group of its own.
// With a folder, standard output and error go to the entries "<name>.out"
// and "<name>.err" in it, watched by `watch` and read back when within the
// limit, standard error only as far as its excerpt reaches (an output file
// that cannot be read is the run's error); without one (no private folder
// could be made) they are collected in memory as they come, standard error
// as its excerpt. Nothing is read back once `ctx` has ended: the run then
// fails with the child's kill or the context's error.
scanOutput runAstGrep(const core::Context& ctx, std::vector<std::string> args, const std::optional<std::string>& input,
                      const privateFolder* folder, const std::string& name, outputWatch* watch);

// Makes `attempt` (one ast-grep child and what it needs: copies to write,
// output to read back) holding room for it in the process's descriptor
// budget, which every stage and agent judgment running at once shares; an
// attempt that fails for want of descriptors is made again as
// core::DescriptorBudget::WithRoom does. The wait for room ends with the
// context.
scanOutput withRoom(const core::Context& ctx, const std::function<scanOutput()>& attempt);

// The error of a run whose output passed the limit.
core::Error outputLimitError();

// How many ast-grep children to plan for: at most `wanted`, as many as the
// open-file limit leaves room for now (each child holds a handful of
// descriptors while it starts and runs), and at least one. The budget of
// withRoom decides how many run at once.
size_t childrenForDescriptors(size_t wanted);

}  // namespace pelmisto::pmx
