// An out.txt that may only be appended to, as Linux's file attributes say
// (chattr +a, +i).
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "platform_posix.h"

namespace os {

bool posix::only_appends(int fd) {
  int flags = 0;
  // A file system without attributes refuses the call; its files can be
  // cut back.
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

}  // namespace os
