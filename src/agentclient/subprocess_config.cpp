// What the child receives besides its command line: the MCP configuration
// file, the environment and the version warning; and the control operations.
#include <unistd.h>

#include <cerrno>
#include <set>

#include "agentclient/subprocess_transport.h"
#include "agentclient/temp_file.h"
#include "agentclient/version_check.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/process.h"

namespace pelmisto::agentclient::subprocess {

namespace {

// The configuration file's text: {"mcpServers": {...}} indented by two spaces.
core::Result<std::string> mcpConfigText(const std::map<std::string, std::shared_ptr<McpServerConfig>>& servers) {
  // Entries come in the map's key order. The writer's output is compact here, and Indent
  // re-formats it at the end.
  core::json::Writer w;
  w.BeginObject().Key("mcpServers").BeginObject();
  for (const auto& [name, config] : servers) {
    w.Key(name);
    // An in-process server is written as its name and type only; its instance is never written.
    // The cast is tried first, and on a null pointer it yields null, so null entries fall through
    // to the next check.
    if (const auto* sdk = dynamic_cast<const McpSdkServerConfig*>(config.get())) {
      w.BeginObject().Key("name").String(sdk->Name).Key("type").String(sdk->Type).EndObject();
      continue;
    }
    // A null entry becomes a JSON null under its name rather than failing the whole file.
    if (!config) {
      w.Null();
      continue;
    }
    auto own = config->MarshalJSON();
    if (!own) return own.error();
    // Each server's own JSON is parsed before it is spliced in raw, so a malformed text fails here
    // instead of producing a broken file.
    if (auto valid = core::json::Parse(*own); !valid) return valid.error();
    w.Raw(*own);
  }
  w.EndObject().EndObject();
  return core::json::Indent(w.Text(), "", "  ");
}

// Writes all of `data` to `fd`.
core::Error writeAll(int fd, const std::string& path, std::string_view data) {
  // write may take only part of the data or be interrupted; the loop retries on EINTR and resumes
  // after the bytes already written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::MakeSystemError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

core::Result<std::shared_ptr<const Options>> Transport::prepareMcpConfig() {
  // Without servers no file is made and the caller's own record is returned unchanged.
  if (!options_ || options_->McpServers.empty()) return options_;
  auto path = generateMcpConfigFile();
  if (!path) return core::Error::Wrap("failed to generate MCP config file", path.error());
  // A copy of the caller's record with its own ExtraArgs; the caller's stays as it was.
  auto copy = std::make_shared<Options>(*options_);
  // Any mcp-config value the caller set in ExtraArgs is replaced in the copy.
  copy->ExtraArgs["mcp-config"] = *path;
  return std::shared_ptr<const Options>(std::move(copy));
}

core::Result<std::string> Transport::generateMcpConfigFile() {
  auto text = mcpConfigText(options_->McpServers);
  if (!text) return core::Error::Wrap("failed to marshal MCP config", text.error());
  auto file = CreateTempFile("claude_mcp_config_", ".json");
  if (!file) return core::Error::Wrap("failed to create temp file", file.error());
  if (core::Error err = writeAll(file->fd.Get(), file->path, *text)) {
    // The descriptor is closed before the unlink, so a failed write or sync leaves no half-written
    // file behind.
    file->fd.Reset();
    ::unlink(file->path.c_str());
    return core::Error::Wrap("failed to write MCP config", err);
  }
  if (::fsync(file->fd.Get()) != 0) {
    core::Error err = core::MakeSystemError("sync", file->path, errno);
    file->fd.Reset();
    ::unlink(file->path.c_str());
    return core::Error::Wrap("failed to sync MCP config file", err);
  }
  // From here the transport holds the open descriptor, the path and the record; nothing is removed
  // on success.
  mcpConfigFile_ = std::move(file->fd);
  mcpConfigPath_ = file->path;
  mcpConfigRecord_ = std::move(file->record);
  return file->path;
}

// Order matters when a name repeats: inherited entries first, then the entry point, then
// checkpointing, and the caller's ExtraEnv last.
std::vector<std::string> Transport::buildEnvironment() const {
  std::vector<std::string> env = core::InheritedEnvironment();
  env.push_back("CLAUDE_CODE_ENTRYPOINT=" + entrypoint_);
  if (options_) {
    if (options_->EnableFileCheckpointing) env.emplace_back("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=true");
    for (const auto& [name, value] : options_->ExtraEnv) env.push_back(name + "=" + value);
  }
  return env;
}

// DedupEnv keeps the last entry for each name and keeps the survivors in their original order.
// Example: [A=1, B=2, A=3] walked backwards keeps A=3, then B=2, skips A=1, and the reversal gives
// [B=2, A=3]. An entry without '=' uses the whole text as its name.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

void Transport::emitCLIVersionWarning(const core::Context& ctx) {
  // An empty string means there is nothing to warn about, and the callback is not called.
  std::string warning = CheckCLIVersion(ctx, cliPath_);
  // Called without containment: a failing callback reaches the caller of Connect.
  if (!warning.empty() && options_ && options_->StderrCallback) options_->StderrCallback(warning);
}

core::Result<std::shared_ptr<control::Protocol>> Transport::controlProtocol(const char* one_shot_text) const {
  {
    // Held only for the look: the request itself runs without it, so a
    // Close is never kept waiting by control calls.
    std::lock_guard lock(mu_);
    // Checks run in a fixed order: not connected, then one-shot mode, then no protocol. A closed
    // transport reports "not connected" even in one-shot mode.
    if (!connected_) return core::Error::New("transport not connected");
  }
  // In one-shot mode standard input is closed after the prompt, so no control request can reach
  // the program.
  if (closeStdin_ == CloseStdinMode::kOn) return core::Error::New(one_shot_text);
  auto protocol = currentProtocol();
  if (!protocol) return core::Error::New("control protocol not initialized");
  return protocol;
}

core::Error Transport::SetModel(const core::Context& ctx, const std::optional<std::string>& model) {
  // Each control operation fails with its own one-shot message, or passes the protocol's own
  // result back unchanged.
  auto protocol = controlProtocol("SetModel not available in one-shot mode");
  if (!protocol) return protocol.error();
  return (*protocol)->SetModel(ctx, model);
}

core::Error Transport::SetPermissionMode(const core::Context& ctx, const std::string& mode) {
  auto protocol = controlProtocol("SetPermissionMode not available in one-shot mode");
  if (!protocol) return protocol.error();
  return (*protocol)->SetPermissionMode(ctx, mode);
}

core::Error Transport::RewindFiles(const core::Context& ctx, const std::string& user_message_id) {
  auto protocol = controlProtocol("RewindFiles not available in one-shot mode");
  if (!protocol) return protocol.error();
  return (*protocol)->RewindFiles(ctx, user_message_id);
}

}  // namespace pelmisto::agentclient::subprocess
