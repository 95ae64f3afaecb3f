// Process-wide memory allocator settings, applied once at program start.
// Thread-safety: call from main() before any other thread starts.
#pragma once

namespace pilvar {

// Serves large allocations (up to 32 MiB) from the heap instead of fresh memory mappings.
// A scan or a detection grows and frees many large buffers; mapped afresh each time, their
// pages would be faulted in again on every reuse. A no-op where the C library has no
// such setting.
void tune_allocator();

}  // namespace pilvar
