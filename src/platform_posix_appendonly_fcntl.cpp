// An out.txt that may only be appended to, where the system has no call
// that reads a file's attributes: a system that keeps such files to
// appending refuses to take O_APPEND off a descriptor of one (EPERM, as
// Linux does). Asked on the descriptor the tool appends with, and the mode
// put back at once; where the change is allowed, the file can be cut back,
// as far as the system lets anyone know before trying.
#include <fcntl.h>

#include <cerrno>

#include "platform_posix.h"

namespace os {

bool posix::only_appends(int fd) {
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0 || (mode & O_APPEND) == 0) return false;
  if (fcntl(fd, F_SETFL, mode & ~O_APPEND) != 0) return errno == EPERM;
  fcntl(fd, F_SETFL, mode);
  return false;
}

}  // namespace os
