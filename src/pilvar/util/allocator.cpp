#include "pilvar/util/allocator.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace pilvar {

void tune_allocator() {
#if defined(M_MMAP_THRESHOLD)
  // glibc's own ceiling for its sliding threshold; fixing it here also keeps the threshold
  // from starting at 128 KiB in every process.
  constexpr int MMAP_THRESHOLD = 32 << 20;
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
#endif
}

}  // namespace pilvar
