// Runs the built pelmisto in throwaway folders: its own HOME, real git
// repositories, and a PATH that finds the project's ast-grep and the fakes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/process.h"

namespace pelmisto::testing {

// A temporary folder removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // A path inside the folder.
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// What one run of the binary printed and how it ended.
struct CliRun {
  int status = -1;  // exit code; -1 when killed by a signal
  std::string out;
  std::string err;
};

// A clean environment for the binary: PATH (the project's tools first), HOME,
// git without global or system configuration. Entries may be overridden or
// removed (empty value) by the caller.
class Env {
 public:
  explicit Env(const std::filesystem::path& home);
  Env& Set(const std::string& key, const std::string& value);
  Env& Unset(const std::string& key);
  // Puts `dir` first on PATH.
  Env& PrependPath(const std::string& dir);
  std::vector<std::string> Entries() const;

 private:
  std::map<std::string, std::string> vars_;
};

// Runs `launch` (the built pelmisto, or a program that starts it) with a
// two-minute limit and gives back its status and output.
CliRun RunLaunch(core::ProcessSpec launch);

// Runs the built pelmisto with `args` in `cwd`.
CliRun RunPelmisto(const std::vector<std::string>& args, const Env& env, const std::filesystem::path& cwd);

// A git repository in a folder, driven through the real git program.
class GitRepo {
 public:
  // Creates the repository (branch "main") in `dir`.
  explicit GitRepo(std::filesystem::path dir);
  const std::filesystem::path& Dir() const { return dir_; }
  // Writes a file (folders created), relative to the repository.
  void Write(const std::string& rel, const std::string& content) const;
  // Runs git with `args` in the repository; fails the test on a non-zero exit.
  std::string Git(const std::vector<std::string>& args) const;
  // Stages everything and commits.
  void CommitAll(const std::string& message) const;

 private:
  std::filesystem::path dir_;
};

// Writes a policy cache file into `home` (the exact bytes given).
void WritePolicyCache(const std::filesystem::path& home, const std::string& content);

}  // namespace pelmisto::testing
