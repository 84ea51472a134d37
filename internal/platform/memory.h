// How the process's allocator treats freed memory, and what an idle
// long-running process gives back.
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

// Hands the freed memory of every heap back to the kernel: what
// KeepFreedMemory keeps, and the free pages between live blocks that a
// burst of work leaves behind. For a process that has gone quiet (a page
// given back costs a fault when it is used again). Without effect where
// the allocator cannot.
void ReturnFreedMemory();

// Gives the kernel back the pages of the calling thread's stack below the
// current frame, which deep calls that have returned (signature
// arithmetic keeps large arrays on the stack) left resident for as long as
// the thread lives. For a thread that goes on with shallow work, such as
// copying, after such calls. Without effect where the thread's stack
// cannot be found.
void ReleaseUnusedStack();

}  // namespace brantel::platform
