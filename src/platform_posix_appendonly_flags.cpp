// An out.txt that may only be appended to, as the file flags of macOS and
// the BSDs say (chflags uappnd, sappnd, uchg, schg).
#include <sys/stat.h>

#include "platform_posix.h"

namespace os {

bool posix::only_appends(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (st.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
}

}  // namespace os
