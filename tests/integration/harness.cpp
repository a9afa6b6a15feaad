/*
 * Supplies the pieces the integration tests build runs from. TempDir gives each test a folder that
 * is deleted with it, and Env holds a variable map that becomes the KEY=VALUE list passed to the
 * binary. RunPelmisto and RunLaunch start the process through core::Run. GitRepo runs the real git
 * with a fresh Env whose HOME is the repository folder, so git commands never see the user's
 * configuration. Create a GitRepo before calling Write or CommitAll, since its constructor runs
 * git init and sets the commit identity.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "core/process.h"

namespace pelmisto::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  // The process id plus a random number keeps test processes that run in parallel from sharing a
  // folder.
  path_ = fs::temp_directory_path() / ("pelmisto-it-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing, so a folder that cannot be removed
  // is left silently.
  fs::remove_all(path_, ec);
}

Env::Env(const fs::path& home) {
  // The project's ast-grep and the fakes come before the inherited PATH, so they shadow installed
  // programs of the same name.
  std::string path = std::string(PELMISTO_SOURCE_DIR) + "/.tools/node_modules/.bin:" + PELMISTO_FAKES_DIR;
  if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
  vars_["PATH"] = path;
  vars_["HOME"] = home.string();
  vars_["GIT_CONFIG_NOSYSTEM"] = "1";
  // With system configuration off and global configuration pointed at /dev/null, the user's git
  // settings cannot reach a run unless a test sets GIT_CONFIG_GLOBAL itself.
  vars_["GIT_CONFIG_GLOBAL"] = "/dev/null";
  vars_["LANG"] = "C.UTF-8";
  if (const char* tmp = std::getenv("TMPDIR")) vars_["TMPDIR"] = tmp;
}

Env& Env::Set(const std::string& key, const std::string& value) {
  vars_[key] = value;
  return *this;
}

Env& Env::Unset(const std::string& key) {
  vars_.erase(key);
  return *this;
}

Env& Env::PrependPath(const std::string& dir) {
  vars_["PATH"] = dir + ":" + vars_["PATH"];
  return *this;
}

std::vector<std::string> Env::Entries() const {
  std::vector<std::string> out;
  // Entries come out in key order, one per key, because a later Set replaces an earlier value.
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

CliRun RunPelmisto(const std::vector<std::string>& args, const Env& env, const fs::path& cwd) {
  core::ProcessSpec launch;
  launch.program = PELMISTO_BINARY;
  launch.args = args;
  launch.env = env.Entries();
  launch.dir = cwd.string();
  return RunLaunch(std::move(launch));
}

CliRun RunLaunch(core::ProcessSpec launch) {
  // This timeout replaces any limit the caller set.
  launch.timeout = std::chrono::minutes(2);
  auto r = core::Run(core::Context::Background(), launch);
  CliRun run;
  // The exit code is used only for a normal exit, so a run killed by a signal reports -1.
  run.status = r.status.exited ? r.status.code : -1;
  run.out = std::move(r.out);
  run.err = std::move(r.err);
  return run;
}

GitRepo::GitRepo(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  Git({"init", "-q", "-b", "main"});
  Git({"config", "user.name", "Test"});
  Git({"config", "user.email", "test@example.com"});
}

void GitRepo::Write(const std::string& rel, const std::string& content) const {
  fs::path p = dir_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string GitRepo::Git(const std::vector<std::string>& args) const {
  core::ProcessSpec launch;
  launch.program = "git";
  launch.args = args;
  launch.dir = dir_.string();
  launch.env = Env(dir_).Entries();
  auto r = core::Run(core::Context::Background(), launch);
  // EXPECT rather than ASSERT records the failure and still returns git's output to the caller.
  EXPECT_FALSE(r.error) << "git failed: " << r.error.Text() << "\n" << r.err;
  return r.out;
}

void GitRepo::CommitAll(const std::string& message) const {
  Git({"add", "-A"});
  Git({"commit", "-q", "-m", message});
}

void WritePolicyCache(const fs::path& home, const std::string& content) {
  fs::create_directories(home / ".pelmisto");
  fs::permissions(home / ".pelmisto", fs::perms::owner_all);
  std::ofstream(home / ".pelmisto" / "policies.json", std::ios::binary | std::ios::trunc) << content;
}

}  // namespace pelmisto::testing
