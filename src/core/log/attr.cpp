/*
 * Builds group values that share one immutable member list; GroupAttrs throws
 * std::bad_variant_access for other kinds.
 */
#include "core/log/attr.h"

namespace pelmisto::core::log {

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.data_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

const std::vector<Attr>& Value::GroupAttrs() const { return *std::get<5>(data_); }

}  // namespace pelmisto::core::log
