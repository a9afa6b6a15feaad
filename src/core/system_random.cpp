/*
 * Fills a string of the requested size from getentropy, in chunks of at most 256 bytes, and turns
 * the first failed call into a system error.
 */
#include "core/system_random.h"

#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

#include "core/files.h"

namespace pelmisto::core {

Result<std::string> SystemRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // getentropy hands out at most 256 bytes per call.
  for (std::size_t done = 0; done < n;) {
    const std::size_t step = std::min<std::size_t>(256, n - done);
    // Bytes already filled are discarded on failure.
    if (::getentropy(out.data() + done, step) != 0) return MakeSystemError("getentropy", "", errno);
    done += step;
  }
  return out;
}

}  // namespace pelmisto::core
