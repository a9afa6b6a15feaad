/*
 * Renders parsed JSON as plain text by recursive descent. FormatDetailValue parses without
 * exceptions, and append walks the value by type. Numbers of every kind go through
 * FormatDetailNumber, which picks fixed or scientific form by magnitude.
 */
#include "cli/commands/detail_value.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

namespace pelmisto::cli {

namespace {

void append(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        first = false;
        append(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object is a std::map: keys already stand in byte order.
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        append(out, item);
      }
      out += ']';
      return;
    }
    // From parsed text, only the integer, unsigned and floating number kinds reach here, and all
    // are read as double, so a large 64-bit integer may lose precision.
    default:
      out += FormatDetailNumber(v.get<double>());
  }
}

}  // namespace

std::string FormatDetailNumber(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  char buf[64];
  const double mag = std::fabs(d);
  // For example, 2000000 and 0.00005 take scientific form (2e+06, 5e-05), while 123.5 and 0 stay
  // fixed; to_chars without a precision gives the shortest digits that read back.
  const bool exponent = mag >= 1e6 || (mag != 0 && mag < 1e-4);
  auto res =
      std::to_chars(buf, buf + sizeof buf, d, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::optional<std::string> FormatDetailValue(std::string_view json_text) {
  auto v = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  std::string out;
  append(out, v);
  return out;
}

}  // namespace pelmisto::cli
