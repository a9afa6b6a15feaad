/*
 * Converts between generic JSON values and text. Writing walks a Value recursively through
 * WriteValue and WriteObject into a core JSON writer and stops at the first value that has no JSON
 * form. ToJSON wraps this with HTML escaping off and returns the finished text. Reading goes
 * through ValueBuilder, which makes one pass over text the core reader has already checked, turns
 * every number into a double and gives up at the first number beyond the double range. The member
 * lookups return pointers into the object they search.
 */
#include "agentclient/json_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pelmisto::agentclient {

namespace json = core::json;

namespace {

core::Error unsupportedFloat(double d) {
  // Only non-finite values reach here, so anything that is not NaN is an infinity, and its sign
  // picks "+Inf" or "-Inf".
  std::string text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return core::Error::New("json: unsupported value: " + text);
}

}  // namespace

core::Error WriteObject(json::Writer& w, const Object& o) {
  w.BeginObject();
  for (const auto& [key, item] : o) {
    w.Key(key);
    // On an error the writer keeps the partial object written so far; ToJSON drops such a writer,
    // so no half-written text is returned.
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
      // Unsigned integers go out as their plain decimal digits, so a value such as
      // 18446744073709551615 keeps every digit.
      w.Raw(std::to_string(v.get<std::uint64_t>()));
      return {};
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no spelling for NaN or infinities, so these fail instead of producing an invalid
      // token.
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
    // Binary and discarded values have no JSON text and fall through to the type error below.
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

namespace {

// The exponent of a number's exponent part, held within ±1e12 (far beyond
// any float, and safe to add to a digit count).
long long exponentOf(std::string_view part) {
  bool negative = !part.empty() && part[0] == '-';
  if (!part.empty() && (part[0] == '-' || part[0] == '+')) part.remove_prefix(1);
  long long e = 0;
  // Clamping at each step stops the running value from overflowing on exponents with many digits,
  // so the later lead + exponent cannot overflow either; "-00400" gives -400.
  for (char c : part) e = std::min(e * 10 + (c - '0'), 1'000'000'000'000LL);
  return negative ? -e : e;
}

// True when a checked number text out of the float range is too small
// rather than too large: it then reads as zero, as 64-bit float decoding
// rounds it, instead of failing the whole line.
bool isUnderflow(std::string_view t) {
  // The sign does not change the magnitude; number() restores it for the zero it returns.
  if (t[0] == '-') t.remove_prefix(1);
  size_t e = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e);
  long long exponent = e == std::string_view::npos ? 0 : exponentOf(t.substr(e + 1));
  size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // The decimal exponent of the first significant digit.
  long long lead;
  // For "123e400" the whole part gives lead 2; for "0.00012e-400" it is all zeros, so the
  // fraction's first nonzero digit at index 3 gives lead -4.
  if (size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    lead = static_cast<long long>(whole.size() - first) - 1;
  } else if (size_t first_frac = fraction.find_first_not_of('0'); first_frac != std::string_view::npos) {
    lead = -static_cast<long long>(first_frac) - 1;
  } else {
    // A mantissa of only zeros cannot overflow, so it is treated as underflow and reads as zero.
    return true;  // zero
  }
  // "0.00012e-400" gives -4 + -400 = -404 and underflows; "123e400" gives 2 + 400 = 402 and counts
  // as too large.
  return lead + exponent < 0;
}

// Builds a Value in one pass over JSON text that the core reader has
// already checked, so it needs no error handling beyond the number range.
class ValueBuilder {
 public:
  explicit ValueBuilder(std::string_view text) : s_(text) {}

  core::Result<Value> Run() {
    Value v = value();
    // A number error anywhere discards the partly built value.
    if (err_) return err_;
    return v;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  Value value() {
    skipSpace();
    // The text is already checked, so the first byte alone picks the kind, and keywords are
    // skipped by length: true 4, false 5, null 4.
    switch (s_[i_]) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        return Value(string());
      case 't':
        i_ += 4;
        return Value(true);
      case 'f':
        i_ += 5;
        return Value(false);
      case 'n':
        i_ += 4;
        return Value();
      default:
        return number();
    }
  }

  Value object() {
    Value out = Value::object();
    auto& obj = out.get_ref<Object&>();
    ++i_;
    skipSpace();
    // An empty object is handled before the loop, because the loop expects a key first.
    if (s_[i_] == '}') {
      ++i_;
      return out;
    }
    for (;;) {
      skipSpace();
      std::string key = string();
      skipSpace();
      ++i_;  // the colon
      Value item = value();
      if (err_) return {};
      obj.insert_or_assign(std::move(key), std::move(item));  // the last of repeated keys wins
      skipSpace();
      // In checked text only '}' or ',' follows a member; a ',' is consumed here and the loop
      // reads the next key.
      if (s_[i_++] == '}') return out;
    }
  }

  Value array() {
    Value out = Value::array();
    ++i_;
    skipSpace();
    if (s_[i_] == ']') {
      ++i_;
      return out;
    }
    for (;;) {
      // value() skips leading space itself, so whitespace after '[' or ',' needs no extra step.
      out.push_back(value());
      if (err_) return {};
      skipSpace();
      if (s_[i_++] == ']') return out;
    }
  }

  std::string string() {
    size_t start = i_++;
    bool plain = true;  // ASCII without escapes: the text is the value
    while (s_[i_] != '"') {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\\') {
        plain = false;
        i_ += 2;
        continue;
      }
      if (c >= 0x80) plain = false;
      ++i_;
    }
    ++i_;
    // The literal spans both quotes: for "ab" starting at index 3, i_ ends at 7 and the literal is
    // the four bytes "ab" with its quotes.
    std::string_view literal = s_.substr(start, i_ - start);
    if (plain) return std::string(literal.substr(1, literal.size() - 2));
    // Escapes and non-ASCII bytes are decoded by the core reader on the quoted literal rather than
    // here.
    return json::UnquoteString(*json::Parse(literal));
  }

  Value number() {
    size_t start = i_;
    while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
    std::string_view t = s_.substr(start, i_ - start);
    double d = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // An underflow reads as a zero of the same sign, so "-1e-400" gives -0.0.
    if (ec == std::errc::result_out_of_range && isUnderflow(t)) return Value(t[0] == '-' ? -0.0 : 0.0);
    if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(d)) {
      // The value is still returned; object() and array() check err_ after each value() and stop,
      // and Run reports it.
      err_ = core::Error::New(fmt::format("json: cannot unmarshal number {} into value of type float64", t));
    }
    return Value(d);
  }

  std::string_view s_;
  size_t i_ = 0;
  core::Error err_;
};

}  // namespace

core::Result<Value> FromRaw(const json::RawValue& raw) {
  // An absent raw value becomes JSON null rather than an error.
  if (raw.Absent()) return Value();
  return ValueBuilder(raw.Text()).Run();
}

const Value* FindMember(const Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

const std::string* TextMember(const Object& o, std::string_view key) {
  const Value* v = FindMember(o, key);
  // A member of another type gives null, the same as a missing one.
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const Object* ObjectMember(const Object& o, std::string_view key) {
  const Value* v = FindMember(o, key);
  return v && v->is_object() ? &v->get_ref<const Object&>() : nullptr;
}

}  // namespace pelmisto::agentclient
