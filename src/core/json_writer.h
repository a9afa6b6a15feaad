// JSON writing in the system's output form: compact or indented, members in
// the order written, strings escaped as the system's files and reports
// expect (optionally <, > and & as \u003c, \u003e, \u0026).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace pelmisto::core::json {

// Whether <, > and & inside strings are written as \u003c, \u003e, \u0026.
enum class HtmlEscape { kOff, kOn };

// Appends `s` as a quoted JSON string: ", \ and control characters escaped
// (\n, \r, \t, \b, \f, else \u00XX), invalid UTF-8 as \ufffd, U+2028 and
// U+2029 as \u2028 and \u2029.
void AppendQuoted(std::string& out, std::string_view s, HtmlEscape html = HtmlEscape::kOn);

// `s` as a quoted JSON string (see AppendQuoted).
std::string Quote(std::string_view s, HtmlEscape html = HtmlEscape::kOn);

// The shortest text that reads back as `d`: plain digits for magnitudes in
// [1e-6, 1e21), exponent form ("1e+21", "1e-7") outside.
std::string FormatNumber(double d);

// Removes insignificant white space from valid JSON `text`, escaping strings
// per `html`; string contents are otherwise kept byte for byte.
std::string Compact(std::string_view text, HtmlEscape html = HtmlEscape::kOn);

// Re-indents valid JSON `text`: each element on its own line, starting with
// `prefix` and one `indent` per level, a space after each colon; empty
// objects and arrays stay "{}" and "[]". No prefix before the first line and
// no final newline.
std::string Indent(std::string_view text, std::string_view prefix, std::string_view indent);

// Builds compact JSON in the order of the calls; commas are placed for you.
class Writer {
 public:
  explicit Writer(HtmlEscape html = HtmlEscape::kOn) : html_(html) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's key; the next value call writes its value.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t n);
  Writer& Number(double d);
  Writer& Bool(bool b);
  Writer& Null();
  // Embeds valid JSON text as a value (compacted; null when `text` is empty).
  Writer& Raw(std::string_view text);
  Writer& Raw(const RawValue& value) { return Raw(value.Text()); }
  // A list of strings.
  Writer& Strings(const std::vector<std::string>& items);

  // The text written so far.
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  HtmlEscape html_;
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace pelmisto::core::json
