// Feeds arbitrary bytes to the plain piece reader and to the block
// scanner, with each kernel, and checks them
// against a model written straight from the rules: drop CRs, stop at
// Ctrl-Z, cut lines into 2047-byte pieces, search each piece up to its NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_page.h"

namespace {

std::vector<std::string> model(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    if (c == '\x1a') break;
    if (c != '\r') text += c;
  }
  std::vector<std::string> titles;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t line_end = text.find('\n', at);
    line_end = line_end == std::string::npos ? text.size() : line_end + 1;
    for (std::size_t p = at; p < line_end; p += kMaxPieceLength) {
      std::string piece = text.substr(p, std::min(kMaxPieceLength, line_end - p));
      piece = piece.substr(0, piece.find('\0'));
      std::size_t link = piece.find(kThreadLinkMarker);
      if (link == std::string::npos || piece.find(kViewLinkMarker) != std::string::npos) continue;
      std::size_t open = piece.find('>', link);
      if (open == std::string::npos) continue;
      std::size_t close = piece.find(kLinkEnd, open + 1);
      if (close == std::string::npos) continue;
      titles.push_back(piece.substr(open + 1, close - open - 1));
    }
    at = line_end;
  }
  return titles;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first three bytes choose the read size, the block buffer's size,
  // and the kernel.
  std::size_t block = std::size_t{1} << (data[0] % 16);
  std::size_t capacity = kMinScanBuffer + data[1] * 37u;
  std::size_t count = 0;
  const KernelInfo* kernels = available_kernels(&count);
  const KernelInfo* kernel = &kernels[data[2] % count];
  std::string_view page(reinterpret_cast<const char*>(data + 3), size - 3);
  std::vector<std::string> expected = model(page);
  if (titles_by_pieces({page, block}) != expected) std::abort();
  if (titles_by_blocks({page, block}, capacity, nullptr, kernel) != expected) std::abort();
  return 0;
}
