// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace pelmisto::core {

// `n` bytes from the system's cryptographic random source (getentropy); fails
// only when that source fails.
Result<std::string> SystemRandomBytes(std::size_t n);

}  // namespace pelmisto::core
