/*
 * Implements the composite handler by forwarding each call to its handlers in order. Deriving it
 * with attributes or a group builds a new composite over the derived handlers and leaves this one
 * unchanged.
 */
#include "cli/logging/multi_handler.h"

namespace pelmisto::cli {

bool multiHandler::Enabled(const core::Context& ctx, core::log::Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(ctx, level)) return true;
  }
  return false;
}

core::Error multiHandler::Handle(const core::Context& ctx, const core::log::Record& record) const {
  for (const auto& h : handlers_) {
    // Checking each handler separately means a record below one handler's level skips only that
    // handler.
    if (!h->Enabled(ctx, record.level)) continue;
    if (auto err = h->Handle(ctx, record)) return err;
  }
  return {};
}

core::log::HandlerPtr multiHandler::WithAttrs(std::vector<core::log::Attr> attrs) const {
  std::vector<core::log::HandlerPtr> derived;
  derived.reserve(handlers_.size());
  // Each call receives its own copy of attrs, because WithAttrs takes the vector by value.
  for (const auto& h : handlers_) derived.push_back(h->WithAttrs(attrs));
  return newMultiHandler(std::move(derived));
}

core::log::HandlerPtr multiHandler::WithGroup(std::string name) const {
  std::vector<core::log::HandlerPtr> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithGroup(name));
  return newMultiHandler(std::move(derived));
}

std::shared_ptr<const multiHandler> newMultiHandler(std::vector<core::log::HandlerPtr> handlers) {
  return std::make_shared<const multiHandler>(std::move(handlers));
}

}  // namespace pelmisto::cli
