// Tuning of the memory allocator for this program's pattern of use.
#pragma once

namespace pelmisto::core {

// Evaluation threads allocate and free many small blocks at once: lets the
// allocator grow in large steps and keep freed memory, rather than growing and
// trimming each thread's heap (and faulting its pages in) again and again.
// Does nothing where the allocator has no such settings.
void TuneAllocator();

}  // namespace pelmisto::core
