// Comparisons of texts that may be big: an out.txt, a run's echo or its
// standard error. GoogleTest's EXPECT_EQ prints both strings whole and,
// for texts of many lines, a line diff whose memory grows with the product
// of their line counts: two out.txt files of some thousands of lines that
// differ cost gigabytes. These say instead how big each text is, the first
// byte where they part, and a little of each around it, escaped; texts of
// a few KiB are shown whole.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace same_text {

// Texts up to this size are shown whole; past it, a window of this many
// bytes either side of where they part.
constexpr std::size_t kShownWhole = 4096;
constexpr std::size_t kWindow = 48;

// Bytes as a C string literal would write them: CR, LF, tab, quote and
// backslash escaped, other bytes outside printable ASCII in hex.
inline std::string escaped(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c == '\r') s += "\\r";
    else if (c == '\n') s += "\\n";
    else if (c == '\t') s += "\\t";
    else if (c == '"' || c == '\\') s += {'\\', static_cast<char>(c)};
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      s += hex;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

// A text that may be big, escaped, for a message: whole, or its start and
// its end.
inline std::string excerpt(std::string_view text) {
  if (text.size() <= kShownWhole) return "\"" + escaped(text) + "\"";
  return "\"" + escaped(text.substr(0, 2 * kWindow)) + "\" ... (" + std::to_string(text.size()) +
         " bytes in all) ... \"" + escaped(text.substr(text.size() - 2 * kWindow)) + "\"";
}

// What `got` holds: its first bytes (all of them, or at least as many as
// the text it is held against and a window more), and its whole size.
struct Held {
  std::string_view bytes;
  std::uint64_t size;
};

inline testing::AssertionResult compare(const char* got_expr, const char* want_expr, Held got,
                                        std::string_view want) {
  const std::size_t common = std::min(got.bytes.size(), want.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(common), got.bytes.begin()).first -
      want.begin());
  if (at == want.size() && got.size == want.size()) return testing::AssertionSuccess();
  testing::AssertionResult fails = testing::AssertionFailure();
  fails << got_expr << " parts from what was expected (" << want_expr << ") at byte " << at << ": it has "
        << got.size << " bytes, the expected text " << want.size() << "\n";
  const std::string_view got_name = got_expr, want_name = "expected";
  const std::size_t width = std::max(got_name.size(), want_name.size()) + 2;
  const std::string got_label = "  " + std::string(got_name) + ":" + std::string(width - got_name.size(), ' ');
  const std::string want_label = "  " + std::string(want_name) + ":" + std::string(width - want_name.size(), ' ');
  if (got.size <= kShownWhole && want.size() <= kShownWhole) {
    fails << got_label << "\"" << escaped(got.bytes) << "\"\n" << want_label << "\"" << escaped(want) << "\"";
    return fails;
  }
  const std::size_t from = at - std::min(at, kWindow);
  auto window = [&](std::string_view text, std::uint64_t size) {
    std::string shown = from > 0 ? "..." : "";
    shown += "\"" + escaped(text.substr(std::min(from, text.size()), at - from)) + "\" | \"" +
             escaped(text.substr(std::min(at, text.size()), kWindow)) + "\"";
    if (at + kWindow < size) shown += "...";
    return shown;
  };
  fails << got_label << window(got.bytes, got.size) << "\n"
        << want_label << window(want, want.size()) << "\n  (the bytes before | from where they part)";
  return fails;
}

// For EXPECT_PRED_FORMAT2: got is want, byte for byte.
inline testing::AssertionResult texts(const char* got_expr, const char* want_expr, std::string_view got,
                                      std::string_view want) {
  return compare(got_expr, want_expr, {got, got.size()}, want);
}

// For EXPECT_PRED_FORMAT2: the file at `path` holds want, byte for byte
// (a missing file holds nothing). It reads no more of the file than
// want's size and a window, however big the file has grown.
inline testing::AssertionResult file(const char* path_expr, const char* want_expr,
                                     const std::filesystem::path& path, std::string_view want) {
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  const std::uint64_t size = exists ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::string head(std::min<std::uint64_t>(size, want.size() + kWindow), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  testing::AssertionResult same = compare(path_expr, want_expr, {head, size}, want);
  if (!same && !exists) same << "\n  (" << path.string() << " does not exist)";
  return same;
}

}  // namespace same_text

#define EXPECT_SAME_TEXT(got, want) EXPECT_PRED_FORMAT2(::same_text::texts, got, want)
#define ASSERT_SAME_TEXT(got, want) ASSERT_PRED_FORMAT2(::same_text::texts, got, want)
#define EXPECT_FILE_HOLDS(path, want) EXPECT_PRED_FORMAT2(::same_text::file, path, want)
