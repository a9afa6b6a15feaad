/*
 * Holds the one shared error that Put returns on a closed queue.
 */
#include "core/queue.h"

namespace pelmisto::core {

const Error& QueueClosed() {
  static const Error kClosed = Error::New("queue closed");
  return kClosed;
}

}  // namespace pelmisto::core
