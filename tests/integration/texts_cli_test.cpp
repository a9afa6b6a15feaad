// The lines the commands print that carry outside text: a home folder, a web
// address setting, a rule id from the command line, a git failure. Each must
// reach the terminal with control characters escaped and say what happened
// once, plainly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include "cli_support.h"
#include "core/process.h"
#include "core/terminal_text.h"

namespace pelmisto::testing {
namespace {

namespace fs = std::filesystem;

// ESC (a colour and a title sequence), BEL and a C1 control (CSI, U+009B).
constexpr const char* kHostile = "h\x1b[31m\x1b]0;t\x07\xc2\x9bx";

// True when `text` holds a control character a terminal would act on.
bool HasRawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

class TextsCliTest : public CliTest {};

TEST_F(TextsCliTest, ALogoutThatFailsQuotesAHostileHomeEscaped) {
  const fs::path home = tmp_ / kHostile;
  fs::create_directories(home / ".pelmisto" / "token" / "blocker");
  env_.Set("HOME", home.string());
  env_.Set("PELMISTO_TOKEN", "tok-from-env");
  auto r = Run({"logout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  Error: failed to log out: remove " +
                       core::TerminalSafe((home / ".pelmisto" / "token").string()) + ": Is a directory\n\n");
  EXPECT_FALSE(HasRawControl(r.out + r.err)) << r.out;
}

TEST_F(TextsCliTest, TheLoginAddressFromAHostileWebSettingIsShownEscaped) {
  // No opener on the PATH: login shows the address and waits for the user.
  const fs::path empty_bin = tmp_ / "empty-bin";
  fs::create_directories(empty_bin);
  env_.Set("PATH", empty_bin.string());
  env_.Set("PELMISTO_WEB_URL", std::string("http://127.0.0.1:9/") + kHostile);
  core::ProcessSpec launch;
  launch.program = PELMISTO_BINARY;
  launch.args = {"login"};
  launch.env = env_.Entries();
  launch.dir = repo_.Dir().string();
  launch.stdout_mode = core::OutputMode::kPipe;
  launch.stderr_mode = core::OutputMode::kDiscard;
  auto child = core::Child::Start(launch);
  ASSERT_TRUE(child.ok()) << child.error().Text();
  std::string out;
  char buf[1024];
  while (out.find("Waiting for authorization...\n") == std::string::npos) {
    ssize_t n = ::read((*child)->StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<size_t>(n));
  }
  (void)(*child)->Signal(SIGTERM);
  (void)(*child)->Wait();
  const std::string head = "\n  Visit this URL to log in:\n  ";
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  const std::string shown = out.substr(head.size(), out.find('\n', head.size()) - head.size());
  EXPECT_EQ(shown.rfind("http://127.0.0.1:9/" + core::TerminalSafe(kHostile) + "/cli-authorize?", 0), 0u) << shown;
  EXPECT_FALSE(HasRawControl(out)) << out;
}

TEST_F(TextsCliTest, ADeletedRuleWithAnOddIdIsNamedEscaped) {
  StartService();
  env_.Set("PELMISTO_TOKEN", kToken);
  service_.PushReply({.status = 200, .body = "{}"});
  auto r = Run({"rules", "delete", kHostile});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n  Deleted rule " + core::TerminalSafe(kHostile) + ".\n\n");
  EXPECT_FALSE(HasRawControl(r.out + r.err)) << r.out;
  // JSON keeps the id as it is, in JSON's own escapes.
  service_.PushReply({.status = 200, .body = "{}"});
  auto json = Run({"rules", "delete", "--json", kHostile});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\\u001b[31m"), std::string::npos) << json.out;
}

TEST_F(TextsCliTest, AFailedDiffSaysSoOnce) {
  // A required clean filter that fails: git cannot make the diff.
  WriteCache({Rule("r1", "Any", RegexConfig("x", "an x"))});
  repo_.Write("src/app.js", "let y = 1;\n");
  repo_.CommitAll("app");
  repo_.Write(".gitattributes", "*.js filter=broken\n");
  repo_.Git({"config", "filter.broken.clean", "echo the filter broke >&2; exit 3"});
  repo_.Git({"config", "filter.broken.required", "true"});
  repo_.Write("src/app.js", "let x = 1;\n");
  auto r = Run({"eval", "--offline"});
  EXPECT_EQ(r.status, 1);
  const std::string all = r.out + r.err;
  const size_t first = all.find("failed to get diff: ");
  ASSERT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find("failed to get diff: ", first + 1), std::string::npos) << all;
  EXPECT_NE(all.find("failed to get diff: git diff HEAD failed: "), std::string::npos) << all;
  EXPECT_NE(all.find("the filter broke"), std::string::npos) << all;
}

}  // namespace
}  // namespace pelmisto::testing
