// Any bytes as the agent program's control lines: each line that holds a
// JSON object is handed to the control protocol, which must answer, refuse
// or queue it without crashing, over a channel that keeps what is written.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "agentclient/control/protocol.h"
#include "agentclient/control/protocol_adapter.h"
#include "core/json.h"

namespace {

using namespace pelmisto;
using namespace pelmisto::agentclient;

// A tool server that answers every call with its arguments' size.
class EchoServer final : public McpServer {
 public:
  core::Result<McpToolResult> CallTool(const core::Context&, const std::string& name, const Object&) override {
    if (name == "fail") return core::Error::New("failed");
    return McpToolResult{{{"text", name, "", ""}}, false};
  }
  core::Result<std::vector<McpToolDefinition>> ListTools(const core::Context&) override {
    return std::vector<McpToolDefinition>{{"echo", "", std::nullopt}};
  }
  std::string Name() override { return "echo"; }
  std::string Version() override { return "1"; }
};

std::shared_ptr<control::Protocol> newProtocol(std::size_t& written) {
  auto adapter = control::NewProtocolAdapter([&written](const core::Context&, std::string_view bytes) {
    // Every reply is one whole line of valid JSON.
    if (bytes.empty() || bytes.back() != '\n' || !core::json::Parse(bytes.substr(0, bytes.size() - 1))) std::abort();
    written += bytes.size();
    return core::Error();
  });
  control::HookCallback hook = [](const core::Context&, const std::any&, const std::optional<std::string>& id,
                                  const control::HookContext&) -> core::Result<control::HookJSONOutput> {
    if (id && *id == "fail") return core::Error::New("failed");
    return control::HookJSONOutput{};
  };
  control::CanUseToolCallback allow =
      [](const core::Context&, const std::string&, const Object& input,
         const control::ToolPermissionContext&) -> core::Result<std::shared_ptr<const control::PermissionResult>> {
    auto a = std::make_shared<control::PermissionResultAllow>();
    a->UpdatedInput = input;
    return std::shared_ptr<const control::PermissionResult>(a);
  };
  return control::Protocol::NewProtocol(
      adapter,
      {control::WithHooks({{"PreToolUse", {control::HookMatcher{"*", {hook}, std::nullopt}}}}),
       control::WithCanUseToolCallback(allow), control::WithSdkMcpServers({{"echo", std::make_shared<EchoServer>()}})});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t written = 0;
  auto protocol = newProtocol(written);
  // Registers the hook as "hook_0" (the write goes out; no reply comes, so
  // the request ends at once under an ended context).
  auto [ended, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  (void)protocol->Initialize(ended);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int lines = 0;
  while (!text.empty() && lines++ < 64) {
    auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto raw = core::json::Parse(line);
    if (!raw || raw->GetKind() != core::json::Kind::kObject) continue;
    auto value = FromRaw(*raw);
    if (!value || !value->is_object()) continue;
    // An ended context: a line for the full message stream is dropped
    // instead of waiting.
    (void)protocol->HandleIncomingMessage(
        protocol->ReceiveMessages()->Size() < 100 ? core::Context::Background() : ended,
        value->get_ref<const Object&>());
  }
  (void)protocol->Close();
  return 0;
}
