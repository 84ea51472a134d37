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
#endif
}

}  // namespace brantel::platform
