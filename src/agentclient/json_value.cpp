#include "agentclient/json_value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace pelmisto::agentclient {

namespace json = core::json;

namespace {

core::Error unsupportedFloat(double d) {
  std::string text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return core::Error::New("json: unsupported value: " + text);
}

}  // namespace

core::Error WriteObject(json::Writer& w, const Object& o) {
  w.BeginObject();
  for (const auto& [key, item] : o) {
    w.Key(key);
    if (auto err = WriteValue(w, item)) return err;
  }
  w.EndObject();
  return {};
}

core::Error WriteValue(json::Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      w.Null();
      return {};
    case Value::value_t::boolean:
      w.Bool(v.get<bool>());
      return {};
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return {};
    case Value::value_t::number_integer:
      w.Int(v.get<std::int64_t>());
      return {};
    case Value::value_t::number_unsigned:
      w.Raw(std::to_string(v.get<std::uint64_t>()));
      return {};
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return unsupportedFloat(d);
      w.Number(d);
      return {};
    }
    case Value::value_t::object:
      return WriteObject(w, v.get_ref<const Object&>());
    case Value::value_t::array:
      w.BeginArray();
      for (const auto& item : v) {
        if (auto err = WriteValue(w, item)) return err;
      }
      w.EndArray();
      return {};
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  return core::Error::New(fmt::format("json: unsupported type: {}", v.type_name()));
}

core::Result<std::string> ToJSON(const Value& v) {
  json::Writer w(json::HtmlEscape::kOff);
  if (auto err = WriteValue(w, v)) return err;
  return w.Take();
}

core::Result<Value> FromRaw(const json::RawValue& raw) {
  switch (raw.GetKind()) {
    case json::Kind::kNull:
      return Value();
    case json::Kind::kBool:
      return Value(raw.Text() == "true");
    case json::Kind::kString:
      return Value(json::UnquoteString(raw));
    case json::Kind::kNumber: {
      std::string_view t = raw.Text();
      double d = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(d)) {
        return core::Error::New(fmt::format("json: cannot unmarshal number {} into value of type float64", t));
      }
      return Value(d);
    }
    case json::Kind::kArray: {
      Value out = Value::array();
      for (const auto& e : json::Elements(raw)) {
        auto item = FromRaw(e);
        if (!item) return item.error();
        out.push_back(std::move(*item));
      }
      return out;
    }
    case json::Kind::kObject: {
      Value out = Value::object();
      auto& obj = out.get_ref<Object&>();
      for (auto& m : json::Members(raw)) {
        auto item = FromRaw(m.value);
        if (!item) return item.error();
        obj.insert_or_assign(std::move(m.key), std::move(*item));
      }
      return out;
    }
  }
  return Value();
}

}  // namespace pelmisto::agentclient
