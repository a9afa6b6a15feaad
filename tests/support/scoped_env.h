// Environment variables set for one test and restored when it ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmisto::test_support {

// Sets or unsets variables; the old values come back, in reverse order, when
// destroyed. Use it only while no other thread of the test runs.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or unsets it when there is no value.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
    value ? Set(name, *value) : Unset(name);
  }
  // Sets `name` to `value`, or unsets it when `value` is null.
  ScopedEnv(const std::string& name, const char* value) { value ? Set(name, value) : Unset(name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Sets `name` to `value`.
  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Removes `name`.
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pelmisto::test_support
