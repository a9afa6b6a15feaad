/*
 * Keeps one process-wide analytics client and version string behind a mutex, and adds the host's
 * OS, architecture, version, user, host name, directory and parent process to each tracked event
 * before queueing it. Init creates the client only when a write key is set in the environment.
 * Track copies the client pointer under the lock and does the slow work outside it, reading the
 * version afresh on each call. Close takes the client away, so later Track calls find none and
 * return at once.
 */
#include "cli/telemetry/metrics.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "cli/telemetry/posthog_client.h"
#include "cli/utils/process.h"

namespace pelmisto::cli::telemetry {
namespace {

#if defined(__APPLE__)
constexpr std::string_view kOs = "darwin";
#elif defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
#error "unsupported target operating system"
#endif

#if defined(__aarch64__) || defined(__arm64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#else
#error "unsupported target architecture"
#endif

// Limit for one batch request; Close gives up earlier on its own.
constexpr std::chrono::seconds kSendTimeout{10};

// The analytics module's process-wide state.
struct State {
  // Guards both version and client; every reader and writer takes it.
  std::mutex mu;
  std::string version = "dev";
  std::shared_ptr<posthog::Client> client;
};

State& state() {
  // Constructed once, on first call, even when several threads make that first call at the same
  // time.
  static State s;
  return s;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as empty, the same as one set to the empty string.
  return value ? value : "";
}

}  // namespace

void SetVersion(std::string version) {
  std::lock_guard lock(state().mu);
  state().version = std::move(version);
}

void Init() {
  if (env("POSTHOG_WRITE_KEY").empty()) return;  // no HTTP client is made either
  Init(core::NewHttpClient({.timeout = kSendTimeout}));
}

void Init(std::shared_ptr<core::HttpClient> http) {
  std::string key = env("POSTHOG_WRITE_KEY");
  if (key.empty()) return;
  std::string host = env("POSTHOG_HOST");
  if (host.empty()) host = std::string(kDefaultAnalyticsHost);
  // The key joins the process-wide secrets before the client exists, so the output streams and log
  // handlers mask it as well.
  AddSecret(key);
  posthog::Config config;
  config.endpoint = host;
  config.http = std::move(http);
  config.secrets = ProcessSecrets();
  auto client = posthog::Client::New(std::move(key), std::move(config));
  // A rejected key, a bad endpoint or a sender thread that could not start leaves the client null,
  // so Track stays a no-op.
  if (!client.ok()) return;
  std::lock_guard lock(state().mu);
  state().client = std::move(client).value();
}

void Track(std::string_view event, Properties* properties) {
  std::shared_ptr<posthog::Client> client;
  std::string version;
  {
    std::lock_guard lock(state().mu);
    if (!state().client) return;
    // Copying the shared pointer keeps the client alive while the event is built without the lock,
    // even if Close runs meanwhile.
    client = state().client;
    version = state().version;
  }
  Properties own = Properties::object();
  Properties& props = properties ? *properties : own;
  // A non-object value such as an array is replaced whole, because keys can only be set on an
  // object.
  if (!props.is_object()) props = Properties::object();
  // These are set after the caller's keys, so they overwrite any caller property with the same
  // name.
  props["$process_person_profile"] = false;
  props["os"] = kOs;
  props["arch"] = kArch;
  props["cli_version"] = version;
  props["os_user"] = getUser();
  props["hostname"] = getHostname();
  props["cwd"] = getCwd();
  props["parent_process"] = utils::GetParentProcess();

  posthog::Capture message;
  message.event = std::string(event);
  message.distinct_id = getDistinctId();
  message.properties = props;
  message.timestamp = std::chrono::system_clock::now();
  (void)client->Enqueue(std::move(message));  // a refused event is dropped
}

void Close() {
  std::shared_ptr<posthog::Client> client;
  {
    std::lock_guard lock(state().mu);
    client = std::move(state().client);
    state().client.reset();
  }
  // Closed outside the lock, so a Track call during the bounded wait finds no client and returns
  // instead of blocking.
  if (client) client->Close();
}

void AddSecret(std::string_view secret) { ProcessSecrets()->Add(secret); }

std::string getHostname() {
  char buf[256] = {};
  // Passing one byte less than the buffer size keeps a terminating zero even when a long name is
  // cut short.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

std::string getDistinctId() { return "cli_" + getHostname(); }

std::string getUser() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` left null when the user has no entry, so both results are
  // checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name ||
      found->pw_name[0] == '\0') {
    return "unknown";
  }
  return found->pw_name;
}

std::string getCwd() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return buf.data();
    // Only a too-small buffer is retried: 4096 doubles until 1 MiB, which is still resized to 2
    // MiB, and a failure at that size gives "unknown". Any other error, such as a removed
    // directory, gives "unknown" at once.
    if (errno != ERANGE || buf.size() > (1u << 20)) return "unknown";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace pelmisto::cli::telemetry
