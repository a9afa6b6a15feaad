// The composite log handler: each record goes to the local handler, then to
// the error reporter's handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log/handler.h"

namespace pelmisto::cli {

// Fans records out to its handlers in order. Immutable: deriving it makes a
// new one, so it needs no lock.
class multiHandler final : public core::log::Handler {
 public:
  // Over `handlers`, in that order; null entries are not allowed.
  explicit multiHandler(std::vector<core::log::HandlerPtr> handlers) : handlers_(std::move(handlers)) {}

  // True at the first handler that is enabled for `level`.
  bool Enabled(const core::Context& ctx, core::log::Level level) const override;
  // Passes the record to each enabled handler in order; the first failure is
  // returned at once and the handlers after it do not see the record.
  core::Error Handle(const core::Context& ctx, const core::log::Record& record) const override;
  // A new multiHandler over each handler derived with `attrs`.
  core::log::HandlerPtr WithAttrs(std::vector<core::log::Attr> attrs) const override;
  // A new multiHandler over each handler derived with the group `name`.
  core::log::HandlerPtr WithGroup(std::string name) const override;

  // The handlers, in order.
  const std::vector<core::log::HandlerPtr>& handlers() const { return handlers_; }

 private:
  std::vector<core::log::HandlerPtr> handlers_;
};

// A multiHandler over `handlers` in that order.
std::shared_ptr<const multiHandler> newMultiHandler(std::vector<core::log::HandlerPtr> handlers);

}  // namespace pelmisto::cli
