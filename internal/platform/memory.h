// How the process's allocator treats freed memory.
#pragma once

namespace brantel::platform {

// Bulk transfers allocate and free buffers of 16 to 64 KiB for every frame,
// on several threads at once. By default the C library hands such memory
// back to the kernel as soon as the top of a heap holds 128 KiB free, and
// takes it again on the next frame: each round trip is a system call, page
// faults, and in a threaded process a TLB flush on every core. This keeps
// up to a few MiB of freed memory per heap for reuse instead, and keeps the
// number of heaps small, so that what is kept does not grow with the
// number of threads. Call once, early in main; without effect where the
// allocator has no such setting.
void KeepFreedMemory();

}  // namespace brantel::platform
