// The running executable's path as the dynamic loader knows it (macOS),
// with its links and its "." and ".." resolved.
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace os {

bool executable_path(char* buf, std::size_t capacity) {
  char loaded[PATH_MAX];
  std::uint32_t size = sizeof loaded;
  if (_NSGetExecutablePath(loaded, &size) != 0) return false;
  char resolved[PATH_MAX];
  const char* path = realpath(loaded, resolved) != nullptr ? resolved : loaded;
  std::size_t n = std::strlen(path);
  if (n == 0 || n >= capacity) return false;
  std::memcpy(buf, path, n + 1);
  return true;
}

}  // namespace os
