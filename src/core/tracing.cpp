#include "core/tracing.h"

#include <string>
#include <utility>

namespace pelmisto::core::tracing {
namespace {

// Context key of the span starter.
struct spanStarterKey {
  using Value = std::shared_ptr<const SpanStarter>;
};

// The span handed out when no starter is installed.
class noopSpan final : public Span {
 public:
  explicit noopSpan(core::Context ctx) : ctx_(std::move(ctx)) {}
  void SetOperation(std::string) override {}
  void SetDescription(std::string) override {}
  void SetData(const std::string&, nlohmann::ordered_json) override {}
  void SetStatus(SpanStatus) override {}
  void Finish() override {}
  const core::Context& Context() const override { return ctx_; }

 private:
  core::Context ctx_;
};

}  // namespace

std::string_view SpanStatusName(SpanStatus status) {
  switch (status) {
    case SpanStatus::kOk:
      return "ok";
    case SpanStatus::kUnknown:
      return "unknown";
    case SpanStatus::kInternalError:
      return "internal_error";
    case SpanStatus::kUnset:
      break;
  }
  return "";
}

nlohmann::ordered_json SummarizeText(nlohmann::ordered_json value, const SecretFilter& secrets) {
  if (!value.is_string()) return value;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() <= kDataTextLimit) return value;
  return text.substr(0, secrets.CutBefore(text, kDataTextLimit)) + "...";
}

nlohmann::ordered_json SummarizeData(const nlohmann::ordered_json& value, const SecretFilter& secrets) {
  if (!value.is_structured()) return SummarizeText(value, secrets);
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (text.size() <= kDataTextLimit) return value;
  return SummarizeText(std::move(text), secrets);
}

SpanOption WithOpName(std::string op) {
  return [op = std::move(op)](Span& span) { span.SetOperation(op); };
}

SpanOption WithDescription(std::string description) {
  return [description = std::move(description)](Span& span) { span.SetDescription(description); };
}

core::Context WithSpanStarter(const core::Context& ctx, std::shared_ptr<const SpanStarter> starter) {
  return core::WithValue<spanStarterKey>(ctx, std::move(starter));
}

std::shared_ptr<const SpanStarter> SpanStarterFrom(const core::Context& ctx) {
  const auto* starter = ctx.Value<spanStarterKey>();
  return starter ? *starter : nullptr;
}

SpanPtr StartSpan(const core::Context& ctx, std::string operation, const std::vector<SpanOption>& options) {
  SpanPtr span;
  if (auto starter = SpanStarterFrom(ctx)) span = starter->Start(ctx, std::move(operation));
  if (!span) span = std::make_shared<noopSpan>(ctx);
  for (const auto& option : options) option(*span);
  return span;
}

}  // namespace pelmisto::core::tracing
