// Errors as values: a message, an optional kept cause, an optional typed detail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace pelmisto::core {

// Base of the typed payloads that some errors carry (a not-found error's path,
// a decode error's line). Found along a chain with `ErrorAs`.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An error value, or no error at all (the default). Cheap to copy: the
// message, cause and detail are shared and never change once built.
class Error {
 public:
  // No error.
  Error() = default;

  // A plain error with a fixed message and no cause.
  static Error New(std::string message);
  // "phrase: cause", keeping the cause for chain walkers.
  static Error Wrap(std::string_view phrase, Error cause);
  // An error whose whole text is given (it may quote the cause anywhere, as in
  // "ast-grep failed: <cause>, stderr: <text>"); the cause is kept.
  static Error WithCause(std::string text, Error cause);
  // A typed error: `text` is its whole text, `detail` its payload.
  static Error Typed(std::string text, std::shared_ptr<const ErrorDetail> detail, Error cause = {});

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  // The full text, causes included; empty for no error.
  const std::string& Text() const;
  // The kept cause, or no error.
  Error Cause() const;
  // The typed payload of this link of the chain only, or null.
  const ErrorDetail* Detail() const;
  // True when both name the same error value (identity, as for sentinels).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error in its chain of causes is `target` itself.
bool ErrorIs(const Error& err, const Error& target);

// The first detail of type T along the chain of `err`, or null.
template <typename T>
const T* ErrorAs(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const auto* d = dynamic_cast<const T*>(e.Detail())) return d;
  }
  return nullptr;
}

}  // namespace pelmisto::core
