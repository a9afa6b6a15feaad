// Key/value attributes of log records: texts, numbers, booleans and groups.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace pelmisto::core::log {

struct Attr;

// The value of an attribute. Built implicitly from texts, integers, floating
// numbers, booleans and errors (an error becomes its text), so that callers can
// write {{"path", path}, {"count", n}, {"error", err}}.
class Value {
 public:
  // What a value holds.
  enum class Kind { kString, kInt64, kUint64, kFloat64, kBool, kGroup };

  // The empty text.
  Value() : data_(std::string()) {}
  Value(std::string s) : data_(std::move(s)) {}                         // NOLINT: implicit by design
  Value(std::string_view s) : data_(std::string(s)) {}                  // NOLINT: implicit by design
  Value(const char* s) : data_(std::string(s ? s : "")) {}              // NOLINT: implicit by design
  Value(bool b) : data_(b) {}                                           // NOLINT: implicit by design
  Value(double d) : data_(d) {}                                         // NOLINT: implicit by design
  Value(float f) : data_(static_cast<double>(f)) {}                     // NOLINT: implicit by design
  Value(const core::Error& err) : data_(err ? err.Text() : "<nil>") {}  // NOLINT: implicit by design
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : data_(static_cast<int64_t>(i)) {}  // NOLINT: implicit by design
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) : data_(static_cast<uint64_t>(u)) {}  // NOLINT: implicit by design

  // A group of attributes, written as "group.key=..." or a nested JSON object.
  static Value Group(std::vector<Attr> attrs);

  // What this value holds.
  Kind kind() const { return static_cast<Kind>(data_.index()); }
  // The held value; only for the matching kind.
  const std::string& String() const { return std::get<0>(data_); }
  int64_t Int64() const { return std::get<1>(data_); }
  uint64_t Uint64() const { return std::get<2>(data_); }
  double Float64() const { return std::get<3>(data_); }
  bool Bool() const { return std::get<4>(data_); }
  const std::vector<Attr>& GroupAttrs() const;

 private:
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  std::variant<std::string, int64_t, uint64_t, double, bool, GroupPtr> data_;
};

// One key/value pair of a record.
struct Attr {
  std::string key;
  Value value;
};

// A group attribute: `key` names the group; an empty key inlines its members.
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr{std::move(key), Value::Group(std::move(attrs))};
}

}  // namespace pelmisto::core::log
