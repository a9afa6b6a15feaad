// A log writer for tests: keeps what it is given, or fails on demand.
#pragma once

#include <mutex>
#include <string>

#include "core/log/writer.h"

namespace pelmisto::core::log {

class MemoryWriter : public Writer {
 public:
  core::Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_) return core::Error::New("disk full");
    text_.append(data);
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  bool fail_ = false;
};

}  // namespace pelmisto::core::log
