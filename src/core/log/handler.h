// The interface every log handler implements: local writers, the composite
// handler and the error reporter's handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log/attr.h"
#include "core/log/level.h"
#include "core/log/record.h"

namespace pelmisto::core::log {

class Handler;

// Handlers are immutable and shared; deriving one makes a new handler.
using HandlerPtr = std::shared_ptr<const Handler>;

// Receives records. Implementations must be safe to call from many threads.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  // True when a record at `level` would be handled; asked before a record is built.
  virtual bool Enabled(const core::Context& ctx, Level level) const = 0;
  // Handles one record; `ctx` is the logging call's context (also record.context).
  virtual core::Error Handle(const core::Context& ctx, const Record& record) const = 0;
  // A handler that adds `attrs` to every record, inside the groups opened so far.
  virtual HandlerPtr WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that puts every later attribute inside the group `name`.
  virtual HandlerPtr WithGroup(std::string name) const = 0;
};

}  // namespace pelmisto::core::log
