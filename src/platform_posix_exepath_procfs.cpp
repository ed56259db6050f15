// The running executable's path where the system shows it as a link in
// /proc (Linux, and the systems that mount a Linux-like /proc).
#include <unistd.h>

#include "platform.h"

namespace os {

bool executable_path(char* buf, std::size_t capacity) {
  if (capacity == 0) return false;
  ssize_t n = readlink("/proc/self/exe", buf, capacity - 1);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

}  // namespace os
