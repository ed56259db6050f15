// Pages for the scanner tests: one held in memory and read through
// PageSource's seam, with the faults a real file can show (short reads, a
// failing read, a file that ends early), and one in a file of its own,
// read the way the tool reads a page, which a test may change meanwhile.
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
#include "scanner_blocks.h"
#include "system.h"

struct FakePage {
  std::string_view bytes;
  std::size_t block = 1 << 20;     // the most bytes one read returns
  std::size_t fail_at = SIZE_MAX;  // reads fail once this many bytes are delivered
  os::Error fail_code = 5;
  std::int64_t size_now = -1;  // the size it reports once it has ended; -1: none
  std::int64_t stamp_now = 0;  // its change stamp once reading has begun (0 before)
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
  source.data_after = source.hole_after = nullptr;
  source.size = [](os::Handle h) { return reinterpret_cast<FakePage*>(h)->size_now; };
  source.stamp = [](os::Handle h) {
    const auto* page = reinterpret_cast<FakePage*>(h);
    return page->pos == 0 ? std::int64_t{0} : page->stamp_now;
  };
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

// How the block scanner's run on a page ended.
struct BlockRun {
  std::vector<std::string> titles;
  PageSource source;  // its error, shrank and ended
};

// The titles as the block scanner finds them, with a buffer of the given
// size and the given kernel (nullptr: the best this processor runs).
// page_size, if not -1, is the size the page claims when reading begins.
inline BlockRun block_run(FakePage page, std::size_t capacity = 64 * 1024, const KernelInfo* kernel = nullptr,
                          std::int64_t page_size = -1) {
  std::vector<char> buffer(capacity);
  BlockScanner scanner;
  init_block_scanner(scanner, fake_source(page), page_size, buffer.data(), buffer.size(), kernel);
  BlockRun run;
  while (auto title = next_thread_title(scanner)) run.titles.emplace_back(*title);
  run.source = scanner.source;
  return run;
}

inline std::vector<std::string> titles_by_blocks(FakePage page, std::size_t capacity = 64 * 1024,
                                                 os::Error* error = nullptr, const KernelInfo* kernel = nullptr) {
  BlockRun run = block_run(page, capacity, kernel);
  if (error) *error = run.source.error;
  return run.titles;
}

// A page in a file of its own, without a name (memfd).
struct FilePage {
  int fd = -1;
  explicit FilePage(std::string_view bytes) {
    fd = test_system::nameless_file();
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    lseek(fd, 0, SEEK_SET);
  }
  ~FilePage() { close(fd); }
};

// The block scanner on the page in the open file fd, from where fd stands,
// read as the tool reads a page, with `extra` bytes of buffer past the
// least. `meddle`, if given, runs after each title with the number found
// so far, to change the file under the scan.
inline BlockRun fd_run(int fd, std::size_t extra = 4096,
                       const std::function<void(int fd, std::size_t found)>& meddle = {}) {
  std::vector<char> buffer(kMinScanBuffer + extra);
  BlockScanner scanner;
  init_block_scanner(scanner, PageSource{fd}, os::regular_file_size(fd), buffer.data(), buffer.size());
  BlockRun run;
  while (auto title = next_thread_title(scanner)) {
    run.titles.emplace_back(*title);
    if (meddle) meddle(fd, run.titles.size());
  }
  run.source = scanner.source;
  return run;
}

// The same on a page in a file of its own.
inline BlockRun file_run(std::string_view bytes,
                         const std::function<void(int fd, std::size_t found)>& meddle = {}) {
  FilePage page(bytes);
  return fd_run(page.fd, 4096, meddle);
}
