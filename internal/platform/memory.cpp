#include "internal/platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ with the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brantel::platform {

void KeepFreedMemory() {
#if defined(__GLIBC__)
  // Fixed values also stop glibc from moving the thresholds by itself.
  (void)mallopt(M_TRIM_THRESHOLD, 4 << 20);
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Each thread that allocates would otherwise get a heap of its own, up to
  // eight per core, and each keeps the freed memory above: a broker with
  // hundreds of threads then holds tens of MiB it does not use. A few heaps
  // still spread the copying threads of concurrent transfers.
  (void)mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace brantel::platform
