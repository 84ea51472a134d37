// Starting the write-out of a file's data before it is synced.
#pragma once

#include <cstdint>

namespace brantel::platform {

// Asks the kernel to start writing the file's dirty pages in the byte
// range to storage now, without waiting for it. A file that is written in
// a long stream and synced at its end then has most of its data on disk by
// the time the sync comes, instead of the sync writing all of it at once.
// Purely a hint: it replaces no sync, and it is without effect where the
// system has no such call.
void StartWriteback(int fd, int64_t offset, int64_t length);

}  // namespace brantel::platform
