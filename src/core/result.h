// Result<T>: a value or an error, returned by every operation that can fail.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "core/error.h"

namespace pelmisto::core {

// Holds either a value of T or an Error (never "no error").
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {  // NOLINT: implicit by design
    assert(std::get<1>(data_) && "Result built from no error");
  }

  // True when a value is held.
  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The held value; only when ok().
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The held error, or no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace pelmisto::core
