// `pelmisto eval` on working trees as users have them: their own git
// settings, unusual file names, symbolic links and submodules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <utility>

#include "cli_support.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const FakeRule kConsoleRule = Rule("r-console", "No console.log", RegexConfig(R"(console\.log\()", "No debug output."));

// Where each violation of a JSON report points: (rule, file, line).
using Location = std::tuple<std::string, std::string, int>;

std::multiset<Location> locations(const std::string& json_report) {
  std::multiset<Location> out;
  auto report = Json::parse(json_report);
  if (!report["violations"].is_array()) return out;
  for (const auto& v : report["violations"]) {
    out.insert({v["rule_id"].get<std::string>(), v["file"].get<std::string>(), v["line"].get<int>()});
  }
  return out;
}

// A repository whose change has violations in two folders, the second of
// them right after a blank context line.
class UserGitConfigTest : public CliTest {
 protected:
  void SetUp() override {
    repo_.Write("src/app.js", "function a() {\n\n  return 1;\n}\n");
    repo_.Write("lib/util.js", "// util\n");
    repo_.CommitAll("files");
    repo_.Write("src/app.js", "function a() {\n\n  console.log(1);\n  return 1;\n}\n");
    repo_.Write("lib/util.js", "// util\n// TODO: more\n");
    // One rule, so that the report's order is that of the diff.
    WriteCache({Rule("r-both", "No console.log or TODO", RegexConfig(R"(console\.log\(|TODO)", "Not yet."))});
  }

  // Makes `config` the user's global git configuration.
  void useGlobalConfig(const std::string& config) {
    std::ofstream(home_ / "gitconfig") << config;
    env_.Set("GIT_CONFIG_GLOBAL", (home_ / "gitconfig").string());
  }

  // A program that stands in for a diff tool: it prints one line and nothing
  // of the change.
  std::string tool() {
    const fs::path p = home_ / "tool.sh";
    std::ofstream(p) << "#!/bin/sh\necho 'changed: TODO console.log('\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
};

TEST_F(UserGitConfigTest, SettingsThatChangeGitsDiffLeaveTheReportAlone) {
  const CliRun want_text = Run({"eval", "--offline"});
  const CliRun want_json = Run({"eval", "--offline", "--json"});
  ASSERT_EQ(want_json.status, 1);
  ASSERT_EQ(locations(want_json.out),
            (std::multiset<Location>{{"r-both", "src/app.js", 3}, {"r-both", "lib/util.js", 2}}));

  std::ofstream(home_ / "attributes") << "*.js diff=shout\n";
  const std::string attributes = "[core]\n  attributesFile = " + (home_ / "attributes").string() + "\n";
  struct Case {
    std::string name;
    std::string config;
    std::pair<std::string, std::string> env;  // an extra variable, when named
    std::string folder;                       // run from this subfolder
  };
  const std::vector<Case> cases = {
      {"color.ui", "[color]\n  ui = always\n", {}, ""},
      {"color.diff", "[color]\n  diff = always\n", {}, ""},
      {"diff.external", "[diff]\n  external = " + tool() + "\n", {}, ""},
      {"GIT_EXTERNAL_DIFF", "", {"GIT_EXTERNAL_DIFF", tool()}, ""},
      {"textconv driver", attributes + "[diff \"shout\"]\n  textconv = tr a-z A-Z <\n", {}, ""},
      {"command driver", attributes + "[diff \"shout\"]\n  command = " + tool() + "\n", {}, ""},
      {"diff.mnemonicPrefix", "[diff]\n  mnemonicPrefix = true\n", {}, ""},
      {"diff.noprefix", "[diff]\n  noprefix = true\n", {}, ""},
      {"diff.relative from a subfolder", "[diff]\n  relative = true\n", {}, "src"},
      {"diff.suppressBlankEmpty", "[diff]\n  suppressBlankEmpty = true\n", {}, ""},
      {"core.quotePath", "[core]\n  quotePath = false\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useGlobalConfig(c.config);
    if (!c.env.first.empty()) env_.Set(c.env.first, c.env.second);
    const fs::path cwd = repo_.Dir() / c.folder;
    const CliRun text = RunIn(cwd, {"eval", "--offline"});
    const CliRun json = RunIn(cwd, {"eval", "--offline", "--json"});
    EXPECT_EQ(text.status, want_text.status);
    EXPECT_EQ(text.out, want_text.out);
    EXPECT_EQ(text.err, want_text.err);
    EXPECT_EQ(json.status, want_json.status);
    EXPECT_EQ(json.out, want_json.out);
    if (!c.env.first.empty()) env_.Unset(c.env.first);
  }
}

// Names git writes quoted (octal escapes, \t, \", \\, \n) or followed by a tab.
TEST_F(CliTest, EveryFileIsReportedUnderItsRealName) {
  const std::vector<std::string> names = {
      "with space.js", "tab\there.js", "quote\"d.js", "back\\slash.js", "new\nline.js", "ünïcødé.js", "dir one/a b.js",
  };
  for (const auto& n : names) repo_.Write(n, "// start\n");
  repo_.CommitAll("names");
  std::multiset<Location> want = {{"r-console", "src/app.js", 2}};
  for (const auto& n : names) {
    repo_.Write(n, "// start\nconsole.log(1);\n");
    want.insert({"r-console", n, 2});
  }
  repo_.Write("src/app.js", "export function add(a, b) {\n  console.log(a);\n  return a + b;\n}\n");
  WriteCache({kConsoleRule});

  for (const char* quote_path : {"true", "false"}) {
    SCOPED_TRACE(std::string("core.quotePath=") + quote_path);
    std::ofstream(home_ / "gitconfig") << "[core]\n  quotePath = " << quote_path << "\n";
    env_.Set("GIT_CONFIG_GLOBAL", (home_ / "gitconfig").string());
    const CliRun r = Run({"eval", "--offline", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(locations(r.out), want);
    EXPECT_EQ(Json::parse(r.out)["rules_run"], 1);
  }
}

// A changed symbolic link is checked as its link text, as git shows it: the
// file it leads to is never opened, whatever it is.
class SymlinkTest : public CliTest {
 protected:
  void SetUp() override {
    secret_ = tmp_ / "secret.txt";
    std::ofstream(secret_) << "SECRET-VALUE console.log(\n";
    fifo_ = tmp_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    WriteCache({Rule("r-secret", "No secret", RegexConfig("SECRET", "Leak.")),
                Rule("r-target", "Link text", RegexConfig("^/", "A link."))});
  }
  fs::path secret_;
  fs::path fifo_;
};

TEST_F(SymlinkTest, LinksAreReadAsTheirTextNeverFollowed) {
  const std::vector<std::pair<std::string, fs::path>> links = {
      {"to-secret", secret_}, {"to-zero", "/dev/zero"}, {"to-fifo", fifo_}};
  std::multiset<Location> want;
  for (const auto& [name, target] : links) {
    fs::create_symlink(target, repo_.Dir() / name);
    want.insert({"r-target", name, 1});
  }
  repo_.Git({"add", "-A"});

  const CliRun r = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(locations(r.out), want);
  EXPECT_EQ(Json::parse(r.out)["rules_run"], 2);
}

TEST_F(SymlinkTest, AChangedSubmoduleYieldsNoBlocks) {
  GitRepo sub(repo_.Dir() / "sub");
  sub.Write("inner.txt", "SECRET\n");
  sub.CommitAll("one");
  repo_.Git({"add", "sub"});
  repo_.Git({"commit", "-q", "-m", "submodule"});
  sub.Write("inner.txt", "SECRET\n/more SECRET\n");
  sub.CommitAll("two");
  repo_.Write("src/app.js", "export function add(a, b) {\n/ SECRET\n  return a + b;\n}\n");

  const CliRun r = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(locations(r.out), (std::multiset<Location>{{"r-secret", "src/app.js", 2}, {"r-target", "src/app.js", 2}}));
  EXPECT_EQ(Json::parse(r.out)["rules_run"], 2);
}

// A repository with no commit yet, as `git init`, `git add` and more edits
// leave it: eval checks the lines the working tree holds, exactly as it does
// once an empty first commit exists.
class BeforeTheFirstCommitTest : public CliTest {
 protected:
  void SetUp() override {
    const Json report = {{"type", "ReportViolation"}, {"comment", "No eval."}};
    const Json stage = {
        {"type", "AstGrep"}, {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: eval($X)\n"}, {"then", report}};
    const Json policy = {{"version", "1"}, {"actions", {{{"action", "ListAddedOrChangedBlocks"}, {"then", stage}}}}};
    WriteCache({kConsoleRule, Rule("r-todo", "No TODO", RegexConfig("TODO", "Not yet.")),
                Rule("r-eval", "No eval", Json{{"policy", policy}}.dump())});
  }

  // What one working tree gives: the text and JSON reports and statuses.
  struct Reports {
    CliRun text;
    CliRun json;
  };
  Reports evalIn(const GitRepo& repo) {
    return {RunPelmisto({"eval", "--offline"}, env_, repo.Dir()),
            RunPelmisto({"eval", "--offline", "--json"}, env_, repo.Dir())};
  }
};

TEST_F(BeforeTheFirstCommitTest, TheReportIsThatOfAnEmptyFirstCommit) {
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> make;  // builds the working tree in a new repository
    std::multiset<Location> want;              // what the JSON report points at
  };
  const std::vector<Case> cases = {
      {"staged, then lines added above",
       [](const GitRepo& r) {
         r.Write("a.js", "// TODO first\neval(x);\n");
         r.Git({"add", "."});
         r.Write("a.js", "// header 1\n// header 2\n// TODO first\neval(x);\n");
       },
       {{"r-todo", "a.js", 3}, {"r-eval", "a.js", 4}}},
      {"staged, then edited in place",
       [](const GitRepo& r) {
         r.Write("src/a.js", "a\nb\n");
         r.Git({"add", "."});
         r.Write("src/a.js", "a\nconsole.log(1)\nb\n");
       },
       {{"r-console", "src/a.js", 2}}},
      {"staged, then removed",
       [](const GitRepo& r) {
         r.Write("gone.js", "console.log(1)\n");
         r.Git({"add", "."});
         std::filesystem::remove(r.Dir() / "gone.js");
       },
       {}},
      {"staged and unstaged in different files",
       [](const GitRepo& r) {
         r.Write("a.js", "// TODO a\n");
         r.Write("b.js", "ok\n");
         r.Git({"add", "."});
         r.Write("b.js", "ok\nconsole.log(2)\n");
       },
       {{"r-todo", "a.js", 1}, {"r-console", "b.js", 2}}},
      {"intent to add",
       [](const GitRepo& r) {
         r.Write("c.js", "x\neval(y);\n");
         r.Git({"add", "--intent-to-add", "c.js"});
       },
       {{"r-eval", "c.js", 2}}},
      {"a staged file only",
       [](const GitRepo& r) {
         r.Write("d.js", "console.log(3)\n");
         r.Git({"add", "."});
         r.Write("untracked.js", "console.log(4)\n");
       },
       {{"r-console", "d.js", 1}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const GitRepo repo(tmp_ / ("first-" + std::to_string(i)));
    c.make(repo);
    const Reports before = evalIn(repo);
    EXPECT_EQ(before.json.status, c.want.empty() ? 0 : 1) << before.json.err;
    EXPECT_EQ(locations(before.json.out), c.want) << before.json.out;
    EXPECT_EQ(Json::parse(before.json.out).count("errors"), 0u) << before.json.out;

    // An empty first commit: the empty tree, the index left as it is.
    const std::string empty_tree = repo.Git({"hash-object", "-t", "tree", "--stdin"});
    const std::string commit = repo.Git({"commit-tree", empty_tree.substr(0, empty_tree.find('\n')), "-m", "empty"});
    repo.Git({"update-ref", "HEAD", commit.substr(0, commit.find('\n'))});
    const Reports after = evalIn(repo);
    EXPECT_EQ(before.text.status, after.text.status);
    EXPECT_EQ(before.text.out, after.text.out);
    EXPECT_EQ(before.text.err, after.text.err);
    EXPECT_EQ(before.json.status, after.json.status);
    EXPECT_EQ(before.json.out, after.json.out);
  }
}

}  // namespace
}  // namespace pelmisto::testing
