// Error texts from glibc's own table (strerrordesc_np), which only looks a
// text up, so that a signal handler may use it too. The texts are the C
// library's English ones, whatever the locale.
#include <cstring>

#include "platform_posix.h"

namespace os {

const char* posix::describe_error(int err, char (&room)[32]) {
  if (const char* text = strerrordesc_np(err)) return text;
  return error_number(err, room);
}

const char* posix::describe_error_in_handler(int err, char (&room)[32]) { return describe_error(err, room); }

void posix::keep_texts_for_handler() {}

}  // namespace os
