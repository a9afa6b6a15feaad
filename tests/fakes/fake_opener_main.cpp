// A stand-in for the system's browser opener (xdg-open), put first on the
// PATH of the built pelmisto by the login tests. It takes the URL as its only
// argument and either plays a browser itself, following redirects on
// 127.0.0.1 with plain GET requests until a page answers, or hands the URL to
// a real headless browser.
//
// Environment:
//   FAKE_OPENER_LOG      a file to which the URL and each answer's status are appended
//   FAKE_OPENER_BROWSER  a headless Chromium to run instead (networking confined to 127.0.0.1)
//   FAKE_OPENER_DOM      where that browser writes the final page's DOM
//   FAKE_OPENER_PROFILE  a fresh folder for that browser's profile
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void logLine(const std::string& line) {
  if (std::string path = env("FAKE_OPENER_LOG"); !path.empty()) std::ofstream(path, std::ios::app) << line << "\n";
}

// The headless browser's command line for `url`.
std::vector<std::string> browserArgs(const std::string& browser, const std::string& url) {
  return {
      browser,
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--no-first-run",
      "--no-default-browser-check",
      "--user-data-dir=" + env("FAKE_OPENER_PROFILE"),
      // Every host name fails to resolve and every other address goes to a
      // closed proxy port: only the loopback address (never proxied) is reached.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--proxy-server=127.0.0.1:9",
      "--dump-dom",
      url,
  };
}

// Runs the headless browser on `url` and, once it has ended, writes the DOM
// it dumped to FAKE_OPENER_DOM (a named pipe the test reads, so the test
// learns of the end without polling).
int runBrowser(const std::string& browser, const std::string& url) {
  int fds[2];
  if (::pipe(fds) != 0) return 3;
  std::vector<std::string> args = browserArgs(browser, url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(browser.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string dom;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    dom.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  logLine("browser ended with status " + std::to_string(status));
  std::ofstream(env("FAKE_OPENER_DOM")) << dom;
  return 0;
}

// One answer: its status and its Location header, kept exactly as sent.
struct Answer {
  int status = 0;
  std::string location;
};

// GET `target` from 127.0.0.1:`port` with a plain HTTP/1.0 request. (The
// HTTP library's client decodes header values, which would garble the
// escaped query of a Location.)
bool fetch(int port, const std::string& target, Answer& answer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  const std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return false;
  answer.status = std::atoi(reply.c_str() + 9);
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (strncasecmp(line.c_str(), "Location:", 9) == 0) answer.location = line.substr(line.find_first_not_of(' ', 9));
  }
  return true;
}

// Splits "http://127.0.0.1:PORT/target" into the port and the target.
bool splitURL(const std::string& url, int& port, std::string& target) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return false;
  size_t slash = url.find('/', prefix.size());
  port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  target = slash == std::string::npos ? "/" : url.substr(slash);
  return port > 0;
}

// Follows redirects from `url` with GET requests, at most ten.
int follow(std::string url) {
  for (int hop = 0; hop < 10; ++hop) {
    int port = 0;
    std::string target;
    if (!splitURL(url, port, target)) return 4;
    Answer answer;
    if (!fetch(port, target, answer)) {
      logLine("no answer from " + url);
      return 5;
    }
    logLine(std::to_string(answer.status) + " " + url);
    if (answer.status < 300 || answer.status >= 400 || answer.location.empty()) return 0;
    url = answer.location;
  }
  return 6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string url = argv[1];
  logLine("open " + url);
  if (std::string browser = env("FAKE_OPENER_BROWSER"); !browser.empty()) return runBrowser(browser, url);
  return follow(url);
}
