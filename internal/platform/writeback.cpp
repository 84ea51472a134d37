/*
 * Calls sync_file_range with only the write-start flag, for a positive length and where the
 * headers define that flag, and ignores its result; otherwise it does nothing.
 */
#include "internal/platform/writeback.h"

#include <fcntl.h>

namespace brantel::platform {

void StartWriteback(int fd, int64_t offset, int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  if (length > 0) (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

}  // namespace brantel::platform
