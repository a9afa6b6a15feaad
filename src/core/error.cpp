/*
 * Builds errors as shared, immutable nodes that hold the full text, the kept cause and an optional
 * detail. Every accessor answers empty or null for no error. ErrorIs walks the chain of causes,
 * comparing node identity.
 */
#include "core/error.h"

namespace pelmisto::core {

struct Error::Node {
  std::string text;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::Wrap(std::string_view phrase, Error cause) {
  std::string text(phrase);
  // For example, phrase "open cfg" with cause text "denied" gives "open cfg: denied".
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause), nullptr}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause), nullptr}));
}

Error Error::Typed(std::string text, std::shared_ptr<const ErrorDetail> detail, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::move(detail)}));
}

const std::string& Error::Text() const {
  // This is a static, so the returned reference outlives the call even when there is no node.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

const ErrorDetail* Error::Detail() const { return node_ ? node_->detail.get() : nullptr; }

bool ErrorIs(const Error& err, const Error& target) {
  // With no target, the loop below would never match, so only "no error" equals "no error".
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace pelmisto::core
