// The local handlers: one line per record, as key=value text or as a JSON object.
//
// Text:  time=2026-12-13T14:00:00.000Z level=INFO msg="hello world" key=value group.key=v
// JSON:  {"time":"2026-12-13T14:00:00Z","level":"INFO","msg":"hello world","key":"value","group":{"key":"v"}}
//
// "time" is local time in RFC 3339 (milliseconds in text, up to nanoseconds with
// trailing zeros dropped in JSON; "Z" when the offset is zero). Text values are
// quoted, with Go-style escapes, when empty or holding white space, '=', '"',
// control characters or bytes that are not UTF-8. Groups without attributes
// are left out; attributes with an empty key are dropped, and groups with an
// empty key are inlined. Each record is written with one call to the writer
// while a lock shared by every handler derived from the same one is held, so
// lines never interleave.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log/handler.h"
#include "core/log/writer.h"

namespace pelmisto::core::log {

// Decides whether one attribute is written: `groups` names the enclosing
// groups, outermost first (empty for "time", "level" and "msg"). Called for
// every attribute that is not itself a group. Returns true to keep it.
using AttrFilter = std::function<bool(const std::vector<std::string>& groups, const Attr& attr)>;

// Settings of a local handler.
struct HandlerOptions {
  Level level = Level::kInfo;  // records below this level are not written
  AttrFilter keep;             // empty: every attribute is written
};

// A handler writing key=value lines to `writer`.
HandlerPtr NewTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options);

// A handler writing one JSON object per line to `writer`.
HandlerPtr NewJSONHandler(std::shared_ptr<Writer> writer, HandlerOptions options);

}  // namespace pelmisto::core::log
