// What a process that dies at once would leave behind: the children it has
// started and not yet reaped, and the temporary files and folders it has made
// and not yet removed. Both are kept in one fixed table that the dying path
// walks without taking a lock, allocating or waiting on a lock holder, so a
// signal can never deadlock it; a place is taken before the child or the
// path exists, so nothing made just before the end is missed.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelmisto::core {

// What one place of the table holds.
enum class Leftover {
  kFile,     // a temporary file: unlinked
  kFolder,   // a temporary folder: removed with everything in it
  kGroup,    // a child leading a process group of its own: the group is killed
  kProcess,  // a child in our own group: it is killed
};

// One place in the table, owned by the code that makes the child or the path.
// Take it before making the thing, Set it once the thing exists, and Forget it
// once the thing is gone (reaped, removed); the destructor forgets it too.
class LeftoverRecord {
 public:
  LeftoverRecord() = default;
  ~LeftoverRecord() { Forget(); }
  LeftoverRecord(const LeftoverRecord&) = delete;
  LeftoverRecord& operator=(const LeftoverRecord&) = delete;

  // Takes a place. Until Set or Forget, a dying process waits for it (a
  // start or a creation takes moments; the wait is bounded). Fails when the
  // table is full, or when the process is already dying: then nothing may be
  // started or made.
  bool Take();
  // The child `pid` now exists (kGroup or kProcess).
  void SetChild(Leftover kind, pid_t pid);
  // The path now exists (kFile or kFolder).
  void SetPath(Leftover kind, std::string path);
  // The thing is gone, or was never made: the dying path leaves it alone.
  // When the dying path is at work on it, waits until it is done with it.
  void Forget();

 private:
  int slot_ = -1;
  std::string path_;  // kept while its place names it
};

// The dying path: kills every child not yet reaped (a group leader's whole
// group), then removes every temporary path not yet removed. From the first
// call on, no place can be taken, so no child can start. Async-signal-safe;
// waits only (and at most a second) for a start or a creation under way.
void EndLeftovers();

}  // namespace pelmisto::core
