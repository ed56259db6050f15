// Error texts through strerror_r, where the C library has no table that a
// signal handler may read (musl, macOS, the BSDs). strerror_r comes in two
// flavours: POSIX's returns a status and fills the buffer; GNU's returns
// the text. Neither is async-signal-safe everywhere (it may read a
// message catalog), so the texts a handler may need are copied while it
// is safe.
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

#include "platform_posix.h"

namespace os {

namespace {

constexpr std::size_t kTextRoom = 128;

// The text that either flavour gave, or nullptr for a number it does not
// know: POSIX's says so by its status (macOS) or not at all (musl); GNU's
// returns a text of its own for a number it knows, and writes "Unknown
// error 200" into the buffer for one it does not.
[[maybe_unused]] const char* text_of(int status, const char* buf) { return status == 0 ? buf : nullptr; }
[[maybe_unused]] const char* text_of(const char* text, const char* buf) { return text == buf ? nullptr : text; }

// The system's text for err into buf; false where it has none.
bool system_text(int err, char (&buf)[kTextRoom]) {
  buf[0] = '\0';
  const char* text = text_of(strerror_r(err, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return false;
  if (text != buf) {
    std::strncpy(buf, text, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
  }
  // A C library that answers every number (musl) gives a number it does
  // not know the same text as one no system uses.
  if (err == INT_MAX) return true;
  char unknown[kTextRoom];
  return !system_text(INT_MAX, unknown) || std::strcmp(buf, unknown) != 0;
}

// The errors that cutting a file back may end in, and their texts once
// keep_texts_for_handler() has copied them.
const int kCutErrors[] = {EPERM, EIO, EROFS, EINVAL, EFBIG, EBADF, EACCES, ETXTBSY, ENOSPC, EDQUOT};
char kept[std::size(kCutErrors)][kTextRoom];
volatile bool texts_kept = false;

}  // namespace

const char* posix::describe_error(int err, char (&room)[32]) {
  static char text[kTextRoom];
  return system_text(err, text) ? text : error_number(err, room);
}

void posix::keep_texts_for_handler() {
  if (texts_kept) return;
  for (std::size_t i = 0; i < std::size(kCutErrors); ++i)
    if (!system_text(kCutErrors[i], kept[i])) kept[i][0] = '\0';
  texts_kept = true;
}

const char* posix::describe_error_in_handler(int err, char (&room)[32]) {
  if (texts_kept)
    for (std::size_t i = 0; i < std::size(kCutErrors); ++i)
      if (kCutErrors[i] == err && kept[i][0] != '\0') return kept[i];
  return error_number(err, room);
}

}  // namespace os
