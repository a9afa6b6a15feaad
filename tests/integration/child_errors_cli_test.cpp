// `pelmisto eval` when the programs it runs fail: a child that floods its
// standard error before it fails is quoted by its beginning and its end, and
// a git that cannot even start is not taken for git's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli_support.h"
#include "support/secret_fragments.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::kCutSecret;
using test_support::NoPieceOf;

// What a failing child writes on its standard error: first words, 16 MB,
// and a final error.
constexpr const char* kFlood =
    "echo 'first words' >&2; head -c 16000000 /dev/zero | tr '\\0' x >&2; echo >&2; echo 'final error' >&2";

// Together, what one run prints may not pass this.
constexpr size_t kPrintedLimit = 64 * 1024;

class ChildErrorsTest : public CliTest {
 protected:
  // Runs eval for the text and the JSON report: each fails, quoting an
  // excerpt, and prints no piece of the token.
  void expectExcerptsWithoutTheToken() {
    for (bool json : {false, true}) {
      SCOPED_TRACE(json ? "json" : "text");
      auto run = json ? Run({"eval", "--offline", "--json"}) : Run({"eval", "--offline"});
      EXPECT_EQ(run.status, 1);
      const std::string printed = run.out + run.err;
      EXPECT_NE(printed.find("bytes left out] ..."), std::string::npos) << printed;
      EXPECT_TRUE(NoPieceOf(printed, kCutSecret)) << printed;
    }
  }

  // An ast-grep rule against console.log, and a change it runs on.
  void astGrepRuleOnAChange() {
    Json report = {{"type", "ReportViolation"}, {"comment", "no console"}};
    Json stage = {{"type", "AstGrep"},
                  {"rule", "id: r\nlanguage: JavaScript\nrule:\n  pattern: console.log($$$)\n"},
                  {"then", report}};
    Json policy = {{"version", "1"}, {"actions", {{{"action", "ListAddedOrChangedBlocks"}, {"then", stage}}}}};
    WriteCache({Rule("r-ast", "No console (ast-grep)", Json{{"policy", policy}}.dump())});
    repo_.Write("src/app.js", "console.log(1);\n");
  }

  // Puts an executable `name` first on PATH that runs `script`.
  void fakeProgram(const std::string& name, const std::string& script) {
    fs::create_directories(tmp_ / "bin");
    const fs::path path = tmp_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
    env_.PrependPath((tmp_ / "bin").string());
  }

  // The access token (a known secret once read) written 2,000 bytes into a
  // file, at `at`, for a fake child to write on its standard error; returns
  // the file's path.
  std::string tokenText(std::size_t at) {
    std::string text(2000, 'x');
    for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
    text.replace(at, kCutSecret.size(), kCutSecret);
    const fs::path path = tmp_ / ("said-" + std::to_string(at));
    std::ofstream(path) << text;
    return path.string();
  }
};

// Where the token stands in the 2,000 bytes a child writes: across the end
// of the quoted beginning (byte 512) by 12, 20 and 39 bytes, and across the
// start of the quoted end (byte 1,488) by 32, 20 and 1.
constexpr std::size_t kTokenPlaces[] = {500, 492, 473, 1456, 1468, 1487};

// An ast-grep rule whose child floods its standard error and exits with 2:
// the failed rule is named with an excerpt of what the child said, in the
// text report and in the JSON report.
TEST_F(ChildErrorsTest, AFloodingAstGrepIsQuotedAsAnExcerpt) {
  fakeProgram("ast-grep", std::string(kFlood) + "; exit 2");
  astGrepRuleOnAChange();

  auto text = Run({"eval", "--offline"});
  EXPECT_EQ(text.status, 1);
  EXPECT_LT(text.out.size() + text.err.size(), kPrintedLimit);
  EXPECT_NE(text.err.find("No console (ast-grep): ast-grep failed: exit status 2, stderr: first words"),
            std::string::npos)
      << text.err.substr(0, 4096);
  EXPECT_NE(text.err.find("bytes left out] ..."), std::string::npos) << text.err.substr(0, 4096);
  EXPECT_NE(text.err.find("final error"), std::string::npos) << text.err.substr(0, 4096);

  auto json = Run({"eval", "--offline", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_LT(json.out.size() + json.err.size(), kPrintedLimit);
  auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out.substr(0, 4096);
  const std::string error = parsed["errors"][0].value("error", "");
  EXPECT_EQ(error.rfind("ast-grep failed: exit status 2, stderr: first words\nxxx", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with("x\nfinal error\n")) << error;
}

// A required clean filter that floods its standard error and fails: the
// diff's failure quotes the filter's first words and git's final ones.
TEST_F(ChildErrorsTest, AFloodingCleanFilterIsQuotedAsAnExcerpt) {
  WriteCache({Rule("r-any", "Any line", RegexConfig(".", "changed"))});
  repo_.Git({"config", "filter.flood.clean", std::string(kFlood) + "; exit 1"});
  repo_.Git({"config", "filter.flood.required", "true"});
  repo_.Write(".gitattributes", "*.js filter=flood\n");
  repo_.Write("src/app.js", "console.log(1);\n");

  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    auto run = json ? Run({"eval", "--offline", "--json"}) : Run({"eval", "--offline"});
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.out.size() + run.err.size(), kPrintedLimit);
    const std::string printed = run.out + run.err;
    EXPECT_NE(printed.find("git diff HEAD failed: first words"), std::string::npos) << printed.substr(0, 4096);
    EXPECT_NE(printed.find("bytes left out] ..."), std::string::npos) << printed.substr(0, 4096);
    EXPECT_NE(printed.find("final error"), std::string::npos) << printed.substr(0, 4096);
    EXPECT_NE(printed.find("clean filter 'flood' failed"), std::string::npos) << printed.substr(0, 4096);
  }
}

// A failing ast-grep that says the token across either cut of its excerpt:
// no piece of the token is printed, in the text report or the JSON report.
TEST_F(ChildErrorsTest, AnAstGrepExcerptPrintsNoPieceOfTheToken) {
  env_.Set("PELMISTO_TOKEN", std::string(kCutSecret));
  astGrepRuleOnAChange();
  for (std::size_t at : kTokenPlaces) {
    SCOPED_TRACE("token at byte " + std::to_string(at));
    fakeProgram("ast-grep", "cat '" + tokenText(at) + "' >&2; exit 2");
    expectExcerptsWithoutTheToken();
  }
}

// The same through git: a required clean filter that says the token over
// and over before it fails, quoted in the diff's failure. git adds its own
// last lines (which quote the filter's command), so the train of tokens is
// written twice, the second time two bytes later: whatever the length of
// those lines, one of the two runs has a token across each cut.
TEST_F(ChildErrorsTest, ACleanFilterExcerptPrintsNoPieceOfTheToken) {
  env_.Set("PELMISTO_TOKEN", std::string(kCutSecret));
  WriteCache({Rule("r-any", "Any line", RegexConfig(".", "changed"))});
  repo_.Git({"config", "filter.said.required", "true"});
  repo_.Write(".gitattributes", "*.js filter=said\n");
  repo_.Write("src/app.js", "console.log(1);\n");
  for (std::size_t shift : {0, 2}) {
    SCOPED_TRACE("tokens from byte " + std::to_string(shift));
    std::string said(shift, '-');
    while (said.size() < 2000) said += std::string(kCutSecret) + "\n";
    const fs::path path = tmp_ / ("said-" + std::to_string(shift));
    std::ofstream(path) << said;
    repo_.Git({"config", "filter.said.clean", "cat '" + path.string() + "' >&2; exit 1"});
    expectExcerptsWithoutTheToken();
  }
}

// Under a low open-file limit git may not even start; inside a repository
// the run never says the folder is no repository, whatever else fails.
TEST_F(ChildErrorsTest, ALowOpenFileLimitIsNeverTakenForNoRepository) {
  if (!core::LookPath("prlimit").ok()) GTEST_SKIP() << "prlimit is not installed";
  WriteCache({Rule("r-any", "Any line", RegexConfig(".", "changed"))});
  repo_.Write("src/app.js", "console.log(1);\n");
  for (int limit = 12; limit <= 19; ++limit) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("open-file limit " + std::to_string(limit));
      core::ProcessSpec launch;
      launch.program = "prlimit";
      const std::string n = std::to_string(limit);
      launch.args = {"--nofile=" + n + ":" + n, "--", PELMISTO_BINARY, "eval", "--offline"};
      launch.env = env_.Entries();
      launch.dir = repo_.Dir().string();
      CliRun run = RunLaunch(std::move(launch));
      EXPECT_GE(run.status, 0) << "killed by a signal; stderr: " << run.err;
      std::string printed = run.out + run.err;
      std::transform(printed.begin(), printed.end(), printed.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_EQ(printed.find("not a git repository"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace pelmisto::testing
