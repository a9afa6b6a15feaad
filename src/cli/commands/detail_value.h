// The plain-text form in which a validation reply's "detail" is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmisto::cli {

// The plain text of the JSON value `json_text`, or nothing when it does not
// parse: texts unquoted, true/false, numbers as 64-bit floating point in the
// shortest form that reads back (exponent form, as 1e+06, from one million
// up and below 0.0001), lists as "[a b]", objects as "map[k:v ...]" with keys
// in byte order (the last of repeated keys wins), and null as "<nil>".
std::optional<std::string> FormatDetailValue(std::string_view json_text);

// `d` as FormatDetailValue writes a number.
std::string FormatDetailNumber(double d);

}  // namespace pelmisto::cli
