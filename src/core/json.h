// A byte-exact JSON reader for records: raw values keep their text, object
// members keep their document order, and fields are matched the way the
// system's documents and peers expect (letter case ignored, last key wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pelmisto::core::json {

// The JSON type of a value.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// The name of a JSON type as decode errors say it ("number", "object", …).
std::string_view KindName(Kind kind);

// One well-formed JSON value, as its exact text inside a buffer the caller
// keeps alive. A default-built RawValue is absent (no text at all).
class RawValue {
 public:
  RawValue() = default;
  // The value's text, without surrounding white space; empty when absent.
  std::string_view Text() const { return text_; }
  // The value's JSON type; kNull when absent.
  Kind GetKind() const { return kind_; }
  // True when no value is held (a key that was not present).
  bool Absent() const { return text_.empty(); }
  // True for the literal null.
  bool IsNull() const { return !Absent() && kind_ == Kind::kNull; }

 private:
  friend class Parser;
  RawValue(std::string_view text, Kind kind) : text_(text), kind_(kind) {}
  std::string_view text_;
  Kind kind_ = Kind::kNull;
};

// One member of an object: the decoded key and the raw value.
struct Member {
  std::string key;
  RawValue value;
};

// Checks that `text` is exactly one JSON value, white space around it
// allowed, and returns it. Errors: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character
// 'x' after top-level value", and the like.
Result<RawValue> Parse(std::string_view text);

// The members of an object value in document order; empty for other kinds.
std::vector<Member> Members(const RawValue& object);

// The elements of an array value in order; empty for other kinds.
std::vector<RawValue> Elements(const RawValue& array);

// The decoded text of a string value (escapes resolved, invalid UTF-8
// replaced by U+FFFD).
std::string UnquoteString(const RawValue& value);

// Folds a key for letter-case-insensitive matching.
std::string FoldKey(std::string_view key);

// Decoding into C++ values. Null leaves the target unchanged (a list or an
// optional becomes empty); any other value of the wrong JSON type is an
// error "json: cannot unmarshal <kind> into <where> of type <type>".
Error Decode(const RawValue& v, std::string& out, std::string_view where = "value");
Error Decode(const RawValue& v, bool& out, std::string_view where = "value");
Error Decode(const RawValue& v, std::int64_t& out, std::string_view where = "value");
Error Decode(const RawValue& v, int& out, std::string_view where = "value");
Error Decode(const RawValue& v, double& out, std::string_view where = "value");
Error Decode(const RawValue& v, std::vector<std::string>& out, std::string_view where = "value");
Error Decode(const RawValue& v, std::optional<std::string>& out, std::string_view where = "value");
Error Decode(const RawValue& v, std::optional<std::int64_t>& out, std::string_view where = "value");
Error Decode(const RawValue& v, std::optional<bool>& out, std::string_view where = "value");

// Reads the fields of one object for record decoding: keys match field
// names without regard to letter case, the last matching key wins and keys
// that name no field are ignored. A null value reads as an object without
// keys.
class ObjectReader {
 public:
  // Fails when `value` is neither an object nor null ("json: cannot
  // unmarshal array into value of type <type_name>").
  static Result<ObjectReader> From(const RawValue& value, std::string_view type_name);

  // The value of the last key that matches `field`, or an absent value.
  RawValue Find(std::string_view field) const;

  // Decodes the field into `out` when present; see Decode.
  template <typename T>
  Error Get(std::string_view field, T& out) const {
    RawValue v = Find(field);
    if (v.Absent()) return {};
    return Decode(v, out, whereOf(field));
  }

  // The field's raw text when present, kept byte for byte ("null" included).
  RawValue Raw(std::string_view field) const { return Find(field); }

  // All members in document order.
  const std::vector<Member>& AllMembers() const { return members_; }

 private:
  std::string whereOf(std::string_view field) const;
  std::string type_name_;
  std::vector<Member> members_;
  std::vector<std::string> folded_;
};

}  // namespace pelmisto::core::json
