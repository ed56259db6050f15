// Times the scanner's parts alone, on bytes already in the processor's
// cache: each kernel this processor runs, and the walk over the kernel's
// marks, beside memchr over the same bytes (for a byte they do not hold),
// which is the floor's one sweep. Round after round, each part once; prints
// the median speed of each and the median of its per-round ratio to memchr.
// Times are of the processor time the process spends (std::clock), which
// other work on a busy machine slows far less than the time that passes.
//
// usage: scan_speed PAGE [BLOCK_BYTES] [ROUNDS]
//   the bytes are BLOCK_BYTES (default 65536, one block) from 1 MiB into
//   PAGE, or from its start if it is shorter.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "scanner_blocks.h"
#include "scanner_kernel.h"
#include "scanner_walk.h"

namespace {

// Processor time, in seconds.
double now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

struct Part {
  std::string name;
  std::vector<double> seconds;  // one per round
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_speed PAGE [BLOCK_BYTES] [ROUNDS]\n");
    return 2;
  }
  const std::size_t block = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : std::size_t{64} << 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) return 2;
  // One more byte in front, the byte before the block, where the page has one.
  std::vector<char> page(block + 1);
  const long from = std::fseek(f, (1L << 20) - 1, SEEK_SET) == 0 &&
                            std::fread(page.data(), 1, page.size(), f) == page.size()
                        ? (1L << 20)
                        : 0;
  if (from == 0) {
    page.assign(block + 1, '\0');
    std::rewind(f);
    page.resize(1 + std::fread(page.data() + 1, 1, block, f));
  }
  std::fclose(f);
  const std::size_t words = (page.size() - 1) / kWordBytes;
  if (words == 0) return 2;
  // The bytes, with the byte before them, in memory that the tool's own
  // allocation gives, where the scanner puts its first block.
  const std::size_t size = kScanFront + words * kWordBytes + kScanPadding;
  os::Error err = 0;
  char* buffer = os::allocate_buffers(size, size, &err);
  if (buffer == nullptr) return 2;
  char* bytes = buffer + kScanFront;
  std::memcpy(bytes - 1, page.data(), words * kWordBytes + 1);
  const std::size_t n_bytes = words * kWordBytes;
  // The marks of every chunk, as the scanner makes them a chunk at a time.
  std::vector<ChunkMarks> marks((words + kChunkWords - 1) / kChunkWords);
  // Each kernel over every chunk.
  auto mark = [&](ScanKernel kernel) {
    bool odd = false;
    for (std::size_t at = 0; at < words; at += kChunkWords)
      odd |= kernel(bytes + kWordBytes * at, std::min(kChunkWords, words - at), marks[at / kChunkWords]);
    return odd;
  };

  std::size_t count = 0;
  const KernelInfo* kernels = available_kernels(&count);
  std::vector<Part> parts = {{"memchr", {}}};
  for (std::size_t k = 0; k < count; ++k) parts.push_back({std::string("kernel ") + kernels[k].name, {}});
  parts.push_back({"walk", {}});

  // Enough repetitions that each part takes a few milliseconds a round.
  const int reps = static_cast<int>(std::max<std::size_t>(1, (std::size_t{64} << 20) / n_bytes));
  volatile std::size_t sink = 0;
  for (int round = 0; round < rounds + 1; ++round) {
    std::size_t p = 0;
    double t0 = now();
    for (int r = 0; r < reps; ++r) sink = sink + (std::memchr(bytes, '\x01', n_bytes) != nullptr);
    std::vector<double> took = {now() - t0};
    for (std::size_t k = 0; k < count; ++k) {
      t0 = now();
      for (int r = 0; r < reps; ++r) sink = sink + mark(kernels[k].run);
      took.push_back(now() - t0);
    }
    // The walk over the best kernel's marks, a chunk at a time, as the
    // scanner walks them.
    mark(kernels[0].run);
    t0 = now();
    for (int r = 0; r < reps; ++r) {
      Piece piece;
      for (std::size_t at = 0; at < words; at += kChunkWords) {
        Titles titles;
        const std::size_t n = std::min(kChunkWords, words - at);
        walk({bytes, static_cast<std::int64_t>(kWordBytes * at), n, marks[at / kChunkWords], kernels[0].title, kNoEnd},
             piece, titles);
        sink = sink + titles.count;
      }
    }
    took.push_back(now() - t0);
    if (round == 0) continue;  // a warm-up round
    for (double t : took) parts[p++].seconds.push_back(t);
  }
  const double total = static_cast<double>(n_bytes) * reps;
  std::vector<double> floor = parts[0].seconds;
  std::printf("%zu bytes of %s, %d rounds of %d passes\n", n_bytes, argv[1], rounds, reps);
  for (const Part& part : parts) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < part.seconds.size(); ++i) ratio.push_back(part.seconds[i] / floor[i]);
    std::printf("  %-16s %7.1f GB/s   %5.2f x memchr\n", part.name.c_str(),
                total / median(part.seconds) / 1e9, median(ratio));
  }
  return sink == 42 ? 1 : 0;
}
