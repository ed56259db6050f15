// End-to-end runs on files past the reach of 32 bits: a page over 4 GiB
// whose titles stand past the 4 GiB mark, an out.txt over 4 GiB that a
// run appends to and, when it fails, cuts back, and files dated after
// January 2038. A 32-bit build without 64-bit file offsets and times
// cannot measure such a file ("Value too large for defined data type"),
// or wraps its offsets. The big files are sparse: they take no disk, and
// their holes read as NUL bytes.
#include "e2e.h"

namespace e2e {
namespace {

constexpr std::int64_t k4GiB = std::int64_t{1} << 32;

class LargeFiles : public ToolTest {
 protected:
  // Writes bytes at offset in the file at p, making it if missing; what
  // lies before them and was never written is a hole.
  static void write_at(const fs::path& p, std::int64_t offset, std::string_view bytes) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()))
        << p;
    close(fd);
  }

  static std::int64_t size_of(const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  }

  // The bytes of the file at p from offset on, up to as many as the
  // harness captures of a stream.
  static std::string read_from(const fs::path& p, std::int64_t offset) {
    std::string bytes;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buf[65536];
    for (ssize_t n; bytes.size() < kMostCaptured && (n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset))) > 0;
         offset += n)
      bytes.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
  }

  // out.txt as a run finds it: 5 GiB of hole, then an earlier section.
  // Returns where that section starts.
  std::int64_t make_big_report() {
    const std::int64_t at = 5 * (std::int64_t{1} << 30);
    write_at(report(), at, kEarlier);
    return at;
  }
};

// A page of 4 GiB and a few MiB: a title before a hole, a line whose
// thread link starts 38 bytes before the 4 GiB mark and runs across it,
// more titles after it, then, after more hole, titles over 1 MiB past the
// mark, and the last one 3 MiB past it. The page is read in blocks from
// offsets of over 4 GiB there; the scanner passes over most of the holes
// without reading them.
TEST_P(LargeFiles, PageOver4GiBIsListedPastThe4GiBMark) {
  std::vector<std::string> titles = {"Before the hole", "Across the 4 GiB mark"};
  std::string after = "\n" + link_line(2, titles[1]);
  for (int i = 3; i <= 40; ++i) {
    titles.push_back("After the mark " + std::to_string(i));
    after += link_line(i, titles.back());
  }
  std::string far = "\n";
  for (int i = 41; i <= 50; ++i) {
    titles.push_back("Far past the mark " + std::to_string(i));
    far += link_line(i, titles.back());
  }
  titles.push_back("At the end");
  write_at(work_ / "big.htm", 0, link_line(1, titles[0]));
  const std::int64_t line_at = k4GiB - 38;  // just past the line feed before it
  write_at(work_ / "big.htm", line_at - 1, after);
  write_at(work_ / "big.htm", k4GiB + (1 << 20) + 5000, far);
  write_at(work_ / "big.htm", k4GiB + (3 << 20), "\n" + link_line(51, titles.back()));
  // Windows reads the holes: a few seconds.
  Outcome r = run({"big.htm"}, {.seconds = 2 * kWaitSeconds});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.err, "");
  EXPECT_SAME_TEXT(r.out, echo(titles));
  EXPECT_FILE_HOLDS(report(), section("big.htm", titles));
}

// A run appends its section to an out.txt over 4 GiB, at its end.
TEST_P(LargeFiles, ReportOver4GiBTakesTheSectionAtItsEnd) {
  std::vector<std::string> titles = numbered_titles("t", 300);
  write_file(work_ / "p.htm", page_of(titles));
  const std::int64_t earlier_at = make_big_report();
  Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.err, "");
  const std::string added = section("p.htm", titles);
  EXPECT_EQ(size_of(report()), earlier_at + static_cast<std::int64_t>(kEarlier.size() + added.size()));
  EXPECT_SAME_TEXT(read_from(report(), earlier_at), kEarlier + added);
}

// A run whose copy into an out.txt over 4 GiB fails, or is interrupted,
// cuts out.txt back to its length before the copy, past 4 GiB: a file
// size limit (`ulimit -f`) just above that length lets the copy of a
// spooled section in part and fails it; a signal comes once the first
// write of a section in memory is in.
TEST_P(LargeFiles, ReportOver4GiBIsCutBackPastThe4GiBMark) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: RLIMIT_FSIZE and strace";
  write_file(work_ / "p.htm", page_of(numbered_titles("t", 6000)));
  write_file(work_ / "q.htm", page_of(numbered_titles("t", 3000)));
  const std::int64_t earlier_at = make_big_report();
  const std::int64_t before = size_of(report());
  ASSERT_GT(before, k4GiB);

  // bash counts the limit in blocks of 1024 bytes.
  std::string ulimit = "ulimit -f " + std::to_string(before / 1024 + 2) + " && exec \"$@\"";
  Outcome failed = run({"p.htm"}, {.stdout_to = Stdout::DevNull, .shell = ulimit});
  EXPECT_EQ(failed.status, 1);
  EXPECT_SAME_TEXT(failed.err, "threadlist: out.txt: File too large\n");
  EXPECT_EQ(size_of(report()), before);
  EXPECT_SAME_TEXT(read_from(report(), earlier_at), kEarlier);

  if (!without_strace().empty()) return leave_out("a signal during the copy", without_strace());
  Child interrupted = start({"q.htm"}, {.stdout_to = Stdout::DevNull,
                                        .strace = {"-P", report().string(), "-e", "trace=write", "-e",
                                                   "inject=write:signal=SIGSTOP:when=1"}});
  pid_t tool = stopped_tool(interrupted);
  EXPECT_GT(size_of(report()), before) << "the copy should have begun";
  signal_tool(tool, SIGTERM);
  signal_tool(tool, SIGCONT);
  Outcome r = finish(interrupted);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_SAME_TEXT(r.err, "");
  EXPECT_EQ(size_of(report()), before);
  EXPECT_SAME_TEXT(read_from(report(), earlier_at), kEarlier);
}

// A page and an out.txt last changed after January 2038, past what a
// 32-bit time holds: a C library with 32-bit times fails to report on
// them (EOVERFLOW).
TEST_P(LargeFiles, FilesDatedAfter2038AreReadAndAppendedTo) {
  std::vector<std::string> titles = numbered_titles("t", 3);
  write_file(work_ / "p.htm", page_of(titles));
  write_file(report(), kEarlier);
  // The build machine's own touch sets the date, whatever the time of a
  // cross build's test program holds.
  std::string touch =
      "touch -d '2040-01-01 00:00:00 UTC' '" + (work_ / "p.htm").string() + "' '" + report().string() + "'";
  ASSERT_EQ(std::system(touch.c_str()), 0);
  Outcome r = run({"p.htm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.err, "");
  EXPECT_SAME_TEXT(r.out, echo(titles));
  EXPECT_FILE_HOLDS(report(), kEarlier + section("p.htm", titles));
}

INSTANTIATE_TEST_SUITE_P(Launchers, LargeFiles, testing::ValuesIn(launchers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
