/*
 * Buffers bytes in front of one destination: put and put_text fill the buffer, backing its pages
 * as it grows, and call flush when it is full; flush goes through write_all, which makes the
 * destination on first need and loops over short writes until an error is kept.
 */
#include "report_output.h"

#include <algorithm>
#include <cassert>
#include <cstring>

void back_to(Output& o, std::size_t end) {
  // Backs at least kBackingStep bytes past what is backed, but never past capacity: with backed 0,
  // end 100 and a large capacity, 64 KiB get pages.
  const std::size_t to = std::min(std::max(end, o.backed + kBackingStep), o.capacity);
  os::back_memory(o.buffer + o.backed, to - o.backed);
  o.backed = to;
}

void write_all(Output& o, const char* data, std::size_t n) {
  if (n == 0) return;
  if (o.handle == os::kNoHandle && o.create != nullptr && o.error == 0)
    o.handle = o.create(&o.name, &o.error);
  std::size_t done = 0;
  while (done < n && o.error == 0) {
    std::ptrdiff_t put = o.write(o.handle, data + done, n - done, &o.error);
    if (put < 0) break;
    if (put == 0) o.error = os::kNoProgress;  // a write that takes nothing would loop forever
    done += static_cast<std::size_t>(put);
    o.written += put;
  }
}

void flush_all(Output& o) {
  assert(o.length <= o.capacity);
  write_all(o, o.buffer, o.length);
  o.length = 0;
}

void flush(Output& o) {
  if (o.handle == os::kNoHandle && o.create != nullptr && o.capacity < o.room && o.error == 0) {
    os::Error not_yet = 0;  // the attempt once the room is full will say
    o.handle = o.create(&o.name, &not_yet);
    if (o.handle == os::kNoHandle) {
      // Making the destination failed before `room` was reached, so the buffer grows to hold more;
      // not_yet drops that error, so the attempt once the buffer is full again keeps it.
      o.capacity = o.room;
      return;
    }
  }
  if (o.block == 0) return flush_all(o);
  assert(o.block <= o.capacity && o.length <= o.capacity);
  // With length 10000 and block 4096, two blocks (8192 bytes) go out and the other 1808 move to
  // the front.
  const std::size_t whole = o.length / o.block * o.block;
  for (std::size_t at = 0; at < whole; at += o.block) write_all(o, o.buffer + at, o.block);
  const std::size_t rest = o.error == 0 ? o.length - whole : 0;
  std::memmove(o.buffer, o.buffer + whole, rest);
  o.length = rest;
}

void put(Output& o, std::string_view bytes) {
  while (!bytes.empty() && o.error == 0) {
    if (o.length == o.capacity) flush(o);
    std::size_t n = std::min(bytes.size(), o.capacity - o.length);
    back_through(o, o.length + n);
    std::memcpy(o.buffer + o.length, bytes.data(), n);
    o.length += n;
    bytes.remove_prefix(n);
  }
  assert(o.length <= o.capacity);
}

void put_text(Output& o, std::string_view text) {
  for (;;) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return put(o, text);
    put(o, text.substr(0, nl));
    put(o, kCrLf);
    text.remove_prefix(nl + 1);
  }
}
