#include "internal/platform/memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

__attribute__((noinline)) void ReleaseUnusedStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  const bool found = pthread_attr_getstack(&attr, &low, &size) == 0;
  (void)pthread_attr_destroy(&attr);
  if (!found || low == nullptr) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Everything from the lowest usable page (the guard lies below it) up to
  // a page boundary well below this frame: the frame itself, the calls
  // this function makes and the red zone below the stack pointer stay
  // untouched.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
  const uintptr_t to = (here - 4 * page) & ~(page - 1);
  if (to <= from || here - reinterpret_cast<uintptr_t>(low) > size) return;
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace brantel::platform
