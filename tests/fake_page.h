// Pages for the scanner tests: one held in memory and read through
// PageSource's seam, with the faults a real file can show (short reads, a
// failing read), and one in a file of its own that the scanner maps.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner.h"

struct FakePage {
  std::string_view bytes;
  std::size_t block = 1 << 20;     // the most bytes one read returns
  std::size_t fail_at = SIZE_MAX;  // reads fail once this many bytes are delivered
  os::Error fail_code = 5;
  std::size_t pos = 0;
};

inline std::ptrdiff_t fake_read(os::Handle h, void* buf, std::size_t n, os::Error* err) {
  auto* page = reinterpret_cast<FakePage*>(h);
  if (page->pos >= page->fail_at) {
    *err = page->fail_code;
    return -1;
  }
  std::size_t end = std::min({page->bytes.size(), page->pos + n, page->pos + page->block, page->fail_at});
  std::size_t got = end - page->pos;
  std::memcpy(buf, page->bytes.data() + page->pos, got);
  page->pos = end;
  return static_cast<std::ptrdiff_t>(got);
}

inline PageSource fake_source(FakePage& page) {
  PageSource source;
  source.handle = reinterpret_cast<os::Handle>(&page);
  source.read = fake_read;
  return source;
}

// The titles as the plain reader finds them, piece by piece.
inline std::vector<std::string> titles_by_pieces(FakePage page, os::Error* error = nullptr) {
  PlainReader reader;
  reader.source = fake_source(page);
  std::vector<std::string> titles;
  char line[kLineBufferSize];
  while (std::size_t n = read_line_piece(reader, line)) {
    if (auto title = find_thread_title({line, n})) titles.emplace_back(*title);
  }
  if (error) *error = reader.source.error;
  return titles;
}

// The titles as the block scanner finds them, with a buffer of the given
// size and the given kernel (nullptr: the best this processor runs).
inline std::vector<std::string> titles_by_blocks(FakePage page, std::size_t capacity = 64 * 1024,
                                                 os::Error* error = nullptr, ScanKernel kernel = nullptr) {
  std::vector<char> buffer(capacity);
  PageScanner scanner;
  scanner.source = fake_source(page);
  scanner.buffer = buffer.data();
  scanner.capacity = buffer.size();
  scanner.kernel = kernel;
  std::vector<std::string> titles;
  while (auto title = next_thread_title(scanner)) titles.emplace_back(*title);
  if (error) *error = scanner.source.error;
  return titles;
}

// A page in a file of its own, which the block scanner maps window bytes
// at a time. It lives in memory (memfd), so it is a regular file without
// a name.
struct MappedPage {
  int fd = -1;
  explicit MappedPage(std::string_view bytes) {
    fd = memfd_create("page", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    lseek(fd, 0, SEEK_SET);
  }
  ~MappedPage() { close(fd); }
};

// The titles as the block scanner finds them in a page in a file of its
// own, mapped (or, with map_from kNeverMap, read in blocks). `meddle`, if
// given, runs after each title with the number found so far, to change
// the file under the scan.
inline std::vector<std::string> titles_by_mapping(
    std::string_view bytes, std::size_t window, ScanKernel kernel = nullptr, os::Error* error = nullptr,
    const std::function<void(int fd, std::size_t found)>& meddle = {}, std::int64_t map_from = 0) {
  MappedPage page(bytes);
  std::vector<char> buffer(kMinScanBuffer + 4096);
  PageScanner scanner;
  init_page_scanner(scanner, page.fd, buffer.data(), buffer.size(), map_from);
  scanner.kernel = kernel;
  scanner.window_size = window;
  std::vector<std::string> titles;
  while (auto title = next_thread_title(scanner)) {
    titles.emplace_back(*title);
    if (meddle) meddle(page.fd, titles.size());
  }
  if (error) *error = scanner.source.error;
  return titles;
}
