// Test handlers for the composite logger: one records what it receives, at a
// chosen minimum level, and can be told to fail.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../core/log/memory_writer.h"
#include "core/log/handler.h"

namespace pelmisto::cli {

class RecordingHandler : public core::log::Handler {
 public:
  // records_ is a shared vector, so copies made by WithAttrs and WithGroup append to the same list
  // as the handler they came from.
  explicit RecordingHandler(core::log::Level minimum, std::string name = "")
      : minimum_(minimum), name_(std::move(name)), records_(std::make_shared<std::vector<core::log::Record>>()) {}

  // A level passes when AtLeast reports it at or above minimum_.
  bool Enabled(const core::Context&, core::log::Level level) const override {
    return core::log::AtLeast(level, minimum_);
  }
  // The record is stored before fail_ is checked, so a failing handler still counts what it was
  // given.
  core::Error Handle(const core::Context&, const core::log::Record& r) const override {
    records_->push_back(r);
    if (fail_) return core::Error::New(name_ + " failed");
    return {};
  }
  // Derives a copy of this handler and appends "+key" for each attribute. For example, {"a"}
  // followed by WithGroup("g") gives the derivation "+a/g".
  core::log::HandlerPtr WithAttrs(std::vector<core::log::Attr> attrs) const override {
    auto d = std::make_shared<RecordingHandler>(*this);
    for (const auto& a : attrs) d->derivation_ += "+" + a.key;
    return d;
  }
  core::log::HandlerPtr WithGroup(std::string name) const override {
    auto d = std::make_shared<RecordingHandler>(*this);
    d->derivation_ += "/" + name;
    return d;
  }

  // Sets the flag only on this object. Copies made later inherit it; copies made earlier do not.
  void Fail() { fail_ = true; }
  const std::string& name() const { return name_; }
  const std::string& derivation() const { return derivation_; }
  std::shared_ptr<std::vector<core::log::Record>> records() const { return records_; }

 private:
  core::log::Level minimum_;
  std::string name_;
  std::string derivation_;
  bool fail_ = false;
  std::shared_ptr<std::vector<core::log::Record>> records_;
};

}  // namespace pelmisto::cli
