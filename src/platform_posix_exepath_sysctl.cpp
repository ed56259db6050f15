// The running executable's path as the kernel's process table holds it
// (sysctl's KERN_PROC_PATHNAME: FreeBSD, DragonFly).
#include <sys/types.h>
#include <sys/sysctl.h>

#include "platform.h"

namespace os {

bool executable_path(char* buf, std::size_t capacity) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  std::size_t size = capacity;
  if (capacity == 0 || sysctl(name, 4, buf, &size, nullptr, 0) != 0 || size <= 1) return false;
  buf[size - 1] = '\0';  // the size counts the NUL
  return true;
}

}  // namespace os
