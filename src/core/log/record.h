// One log record: what a logging call hands to the handlers.
#pragma once

#include <chrono>
#include "core/source_location.h"
#include <string>
#include <vector>

#include "core/context.h"
#include "core/log/attr.h"
#include "core/log/level.h"

namespace pelmisto::core::log {

// A record as built by a logging call. Handlers receive it read-only.
struct Record {
  std::chrono::system_clock::time_point time;  // when the call was made
  Level level = Level::kInfo;                  // its severity
  std::string message;                         // the "msg"
  core::SourceLocation source;                 // the place of the logging call
  core::Context context;                       // the caller's context (carries the error reporter's hub)
  std::vector<Attr> attrs;                     // the call's own attributes, in order
};

}  // namespace pelmisto::core::log
