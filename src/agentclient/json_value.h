// Generic JSON values of the agent's stream and of caller-built options,
// and their compact writing in the form the agent program reads.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace pelmisto::agentclient {

// Any JSON value. Values decoded from the agent's stream hold every number as
// a 64-bit float; callers may build values with integers as well.
using Value = nlohmann::json;

// A JSON object as a map from text to any value, its keys in byte order.
using Object = Value::object_t;

// Writes `v` into `w`: object keys in byte order, floats in their shortest
// form. Fails for NaN, infinities and values that are no JSON.
core::Error WriteValue(core::json::Writer& w, const Value& v);

// Writes the map `o` as a JSON object (see WriteValue).
core::Error WriteObject(core::json::Writer& w, const Object& o);

// The member `key` of `o`, or null when it is missing.
const Value* FindMember(const Object& o, std::string_view key);
// The member `key` of `o` when it is a text, else null.
const std::string* TextMember(const Object& o, std::string_view key);
// The member `key` of `o` when it is an object, else null.
const Object* ObjectMember(const Object& o, std::string_view key);

// `v` as compact JSON without HTML escaping, or why it cannot be written.
core::Result<std::string> ToJSON(const Value& v);

// The generic value of a raw value checked by the core reader: objects as
// maps (the last of repeated keys wins), every number a 64-bit float.
// Fails for a number beyond the float range.
core::Result<Value> FromRaw(const core::json::RawValue& raw);

}  // namespace pelmisto::agentclient
