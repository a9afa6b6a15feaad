// A span starter that keeps every span it starts, for tests of what the
// agent judgment traces.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tracing.h"

namespace pelmisto::pmx::testing {

// What one span recorded.
struct RecordedSpan {
  int id = 0;
  int parent = 0;  // id of the span its context carried; 0 for none
  std::string startOp;
  std::vector<std::string> ops;  // every SetOperation, in order
  std::string description;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  core::tracing::SpanStatus status = core::tracing::SpanStatus::kUnset;
  int finished = 0;  // number of Finish calls
};

// Starts recording spans; Spans() returns copies of what they hold.
class RecordingStarter : public core::tracing::SpanStarter, public std::enable_shared_from_this<RecordingStarter> {
 public:
  // A context that starts its spans here.
  core::Context Install(const core::Context& ctx) { return core::tracing::WithSpanStarter(ctx, shared_from_this()); }

  core::tracing::SpanPtr Start(const core::Context& ctx, std::string operation) const override {
    std::lock_guard lock(mu_);
    auto rec = std::make_shared<RecordedSpan>();
    rec->id = static_cast<int>(spans_.size()) + 1;
    if (const int* parent = ctx.Value<parentKey>()) rec->parent = *parent;
    rec->startOp = std::move(operation);
    spans_.push_back(rec);
    return std::make_shared<span>(&mu_, rec, core::WithValue<parentKey>(ctx, rec->id));
  }

  // Copies of every span started so far, in start order.
  std::vector<RecordedSpan> Spans() const {
    std::lock_guard lock(mu_);
    std::vector<RecordedSpan> out;
    for (const auto& s : spans_) out.push_back(*s);
    return out;
  }

 private:
  struct parentKey {
    using Value = int;
  };
  class span : public core::tracing::Span {
   public:
    span(std::mutex* mu, std::shared_ptr<RecordedSpan> rec, core::Context ctx)
        : mu_(mu), rec_(std::move(rec)), ctx_(std::move(ctx)) {}
    void SetOperation(std::string op) override {
      with([&] { rec_->ops.push_back(op); });
    }
    void SetDescription(std::string d) override {
      with([&] { rec_->description = d; });
    }
    void SetData(const std::string& k, nlohmann::ordered_json v) override {
      with([&] { rec_->data[k] = v; });
    }
    void SetStatus(core::tracing::SpanStatus s) override {
      with([&] { rec_->status = s; });
    }
    void Finish() override {
      with([&] { ++rec_->finished; });
    }
    const core::Context& Context() const override { return ctx_; }

   private:
    template <typename F>
    void with(F f) {
      std::lock_guard lock(*mu_);
      f();
    }
    std::mutex* mu_;
    std::shared_ptr<RecordedSpan> rec_;
    core::Context ctx_;
  };

  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<RecordedSpan>> spans_;
};

}  // namespace pelmisto::pmx::testing
