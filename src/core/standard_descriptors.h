// The standard descriptors (0, 1 and 2) as the parent handed them over.
#pragma once

namespace pelmisto::core {

// Which of the three standard descriptors were closed when the process started.
struct ClosedStandardDescriptors {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens each of descriptors 0, 1 and 2 that is closed on the null device (0
// for reading, 1 and 2 for writing), so that nothing the process opens later
// (a file, a socket, a pipe of its own) takes one of their numbers and
// receives what was meant for a standard stream. A descriptor handed over
// open is left exactly as it is. Returns which were closed: a stream closed
// at start still counts as closed for whoever writes it. Call first thing,
// before anything opens a descriptor.
ClosedStandardDescriptors FillClosedStandardDescriptors();

}  // namespace pelmisto::core
