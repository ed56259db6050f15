#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "report.h"
#include "same_text.h"

namespace {

// Bytes that one destination may take in a test: far more than any of
// these reports writes. A report that writes more writes in a loop.
constexpr std::size_t kMostTaken = std::size_t{64} << 20;

// Limits that the write seam puts on each destination, by file descriptor.
struct SinkLimits {
  std::size_t most_per_call = SIZE_MAX;  // longer writes come back short
  std::size_t budget = SIZE_MAX;         // bytes accepted before failing
  os::Error fail_code = ENOSPC;
  int raise_at_budget = 0;  // a signal to raise instead of failing
  std::size_t taken = 0;    // bytes written so far
};
SinkLimits g_limits[64];

std::ptrdiff_t limited_write(os::Handle h, const void* buf, std::size_t n, os::Error* err) {
  SinkLimits& l = g_limits[h];
  if (l.taken > kMostTaken) {
    if (l.taken != SIZE_MAX) ADD_FAILURE() << "descriptor " << h << " took more than 64 MiB: the report writes in a loop";
    l.taken = SIZE_MAX;
    *err = EFBIG;
    return -1;
  }
  if (l.budget == 0) {
    if (l.raise_at_budget != 0) raise(l.raise_at_budget);
    *err = l.fail_code;
    return -1;
  }
  n = std::min({n, l.most_per_call, l.budget});
  ssize_t put = write(static_cast<int>(h), buf, n);
  if (put > 0) l.budget -= static_cast<std::size_t>(put);
  if (put > 0) l.taken += static_cast<std::size_t>(put);
  return put;
}

// The copy seam: the system's copy, within the limits of the file it
// copies into, as limited_write keeps them; and past `g_copy.budget`
// bytes it fails with `g_copy.error`, as a system that refuses the call
// or fails in it.
struct CopyLimits {
  std::size_t budget = SIZE_MAX;
  os::Error error = 0;
  int calls = 0;
};
CopyLimits g_copy;

std::ptrdiff_t limited_copy(os::Handle from, std::int64_t* at, os::Handle to, std::size_t n, os::Error* err) {
  ++g_copy.calls;
  SinkLimits& l = g_limits[to];
  if (g_copy.budget == 0) {
    *err = g_copy.error;
    return -1;
  }
  if (l.budget == 0) {
    if (l.raise_at_budget != 0) raise(l.raise_at_budget);
    *err = l.fail_code;
    return -1;
  }
  n = std::min({n, l.most_per_call, l.budget, g_copy.budget});
  std::ptrdiff_t put = os::copy_range(from, at, to, n, err);
  if (put > 0) {
    l.budget -= static_cast<std::size_t>(put);
    g_copy.budget -= static_cast<std::size_t>(put);
  }
  return put;
}

// The read-back seam: the system's read, which fails with
// `g_read_back_error` where that is set.
os::Error g_read_back_error = 0;
int g_read_back_calls = 0;
std::ptrdiff_t failing_read(os::Handle h, void* buf, std::size_t n, os::Error* err) {
  ++g_read_back_calls;
  if (g_read_back_error != 0) {
    *err = g_read_back_error;
    return -1;
  }
  return os::read_some(h, buf, n, err);
}

// The spool as the tool makes it, with the write seam's limits reset.
os::Handle limited_spool(const char** name, os::Error* err) {
  os::Handle h = os::create_spool(name, err);
  if (h != os::kNoHandle) g_limits[h] = SinkLimits{};
  return h;
}

os::Handle no_spool(const char** name, os::Error* err) {
  *name = "/no/such/folder";
  *err = EACCES;
  return os::kNoHandle;
}

std::string contents(int fd) {
  std::string s;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// A report on a temporary file and an echo into another, both through the
// write seam. The section's buffer is either roomy, so that the section
// stays in memory, or small, so that it spills into the spool and out.txt
// takes it in many writes.
struct Fixture {
  char file_name[32] = "/tmp/threadlist-report-XXXXXX";
  char echo_name[32] = "/tmp/threadlist-echo-XXXXXX";
  int file_fd = mkstemp(file_name);
  int echo_fd = mkstemp(echo_name);
  int file_reader = dup(file_fd);  // stays open after the report closes
  std::vector<char> section_buffer;
  std::vector<char> echo_buffer = std::vector<char>(64);
  Report report;

  explicit Fixture(std::string_view earlier = "", std::size_t section_capacity = 1 << 16)
      : section_buffer(section_capacity) {
    if (!earlier.empty() && write(file_fd, earlier.data(), earlier.size()) < 0) std::abort();
    fcntl(file_fd, F_SETFL, O_APPEND);
    g_limits[file_fd] = g_limits[echo_fd] = SinkLimits{};
    g_copy = CopyLimits{};
    g_read_back_error = 0;
    g_read_back_calls = 0;
    report.file = Output{.handle = file_fd, .write = limited_write};
    report.copy_range = limited_copy;
    report.read_back = failing_read;
    report.section = Output{.write = limited_write,
                            .create = limited_spool,
                            .buffer = section_buffer.data(),
                            .capacity = section_capacity};
    report.echo = Output{.handle = echo_fd,
                         .write = limited_write,
                         .buffer = echo_buffer.data(),
                         .capacity = echo_buffer.size()};
  }
  ~Fixture() {
    close(file_reader);
    close(echo_fd);
    unlink(file_name);
    unlink(echo_name);
  }
  void write_section(std::string_view path, const std::vector<std::string>& titles) {
    write_section_header(report, path);
    std::int64_t number = 0;
    for (const std::string& t : titles) write_entry(report, ++number, t);
    write_section_trailer(report);
  }
  bool run(std::string_view path, const std::vector<std::string>& titles) {
    write_section(path, titles);
    return finish_report(report);
  }
  std::string file() { return contents(file_reader); }
  std::string echo() { return contents(echo_fd); }
};

constexpr std::size_t kSpillingBuffer = 64;
constexpr std::size_t kRoomyBuffer = 1 << 16;
// A buffer that spills in whole blocks, with room for an entry past one.
constexpr std::size_t kBlock = 32;
constexpr std::size_t kBlockedBuffer = 100;

struct SectionCase {
  const char* name;
  std::string path;
  std::vector<std::string> titles;
  std::string file;  // the bytes the section adds to the report
  std::string echo;
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class Section : public testing::TestWithParam<SectionCase> {};

// A section's buffer: its size, and the blocks that a spool takes (0:
// as many bytes as the buffer holds).
struct Buffering {
  std::size_t capacity;
  std::size_t block;
};
const Buffering kBufferings[] = {{kSpillingBuffer, 0}, {kBlockedBuffer, kBlock}, {kRoomyBuffer, 0}};

TEST_P(Section, AppendsExactBytesAndEchoesEntries) {
  const SectionCase& c = GetParam();
  for (Buffering b : kBufferings) {
    SCOPED_TRACE(b.capacity);
    Fixture f("earlier section\r\n", b.capacity);
    f.report.section.block = b.block;
    ASSERT_TRUE(f.run(c.path, c.titles));
    EXPECT_SAME_TEXT(f.file(), "earlier section\r\n" + c.file);
    EXPECT_SAME_TEXT(f.echo(), c.echo);
  }
}

std::string many_titles_echo() {
  std::string s;
  for (int i = 1; i <= 200; ++i)
    s += "#" + std::to_string(i) + ": title number " + std::to_string(i) + "\r\n";
  return s;
}
std::string many_titles_file() {
  return "\r\n*-*-*-*File: big.htm*-*-*-*\r\n" + many_titles_echo() + "\r\n\r\n";
}
std::vector<std::string> many_titles() {
  std::vector<std::string> t;
  for (int i = 1; i <= 200; ++i) t.push_back("title number " + std::to_string(i));
  return t;
}

// Titles of every length from 1 to 17 bytes, each byte telling its place,
// so that a step of the short copy that lands a byte off shows. In order
// from #2 on, they are written by the entry writer's quick way, which
// copies 1 to 3 bytes one at a time, 4 to 7 in two steps of 4, 8 to 15 in
// two of 8, and more 16 at a time.
std::vector<std::string> short_titles() {
  std::vector<std::string> t;
  for (std::size_t n = 1; n <= 17; ++n) t.push_back(std::string("abcdefghijklmnopq").substr(0, n));
  return t;
}
std::string short_titles_echo() {
  std::string s;
  for (std::size_t i = 0; i < short_titles().size(); ++i)
    s += "#" + std::to_string(i + 1) + ": " + short_titles()[i] + "\r\n";
  return s;
}

const SectionCase kSectionCases[] = {
    {"TwoTitles",
     "listing-2.htm",
     {"First steps", "Second go"},
     "\r\n*-*-*-*File: listing-2.htm*-*-*-*\r\n#1: First steps\r\n#2: Second go\r\n\r\n\r\n",
     "#1: First steps\r\n#2: Second go\r\n"},
    {"NoTitles", "empty.htm", {}, "\r\n*-*-*-*File: empty.htm*-*-*-*\r\n\r\n\r\n", ""},
    {"EmptyTitleKeepsOneBlank", "p", {""}, "\r\n*-*-*-*File: p*-*-*-*\r\n#1: \r\n\r\n\r\n", "#1: \r\n"},
    {"PercentAndHighBytesUnchanged",
     "dir/100%d \xe9t\xc3\xa9.htm",
     {"50% off %s %d \xff"},
     "\r\n*-*-*-*File: dir/100%d \xe9t\xc3\xa9.htm*-*-*-*\r\n#1: 50% off %s %d \xff\r\n\r\n\r\n",
     "#1: 50% off %s %d \xff\r\n"},
    {"LineFeedInThePathBecomesCrLf", "a\nb", {}, "\r\n*-*-*-*File: a\r\nb*-*-*-*\r\n\r\n\r\n", ""},
    {"ControlBytesStayExactInFileAndPipe",
     "p",
     {"\x1b[31mred\x07 \xc2\x9b"},
     "\r\n*-*-*-*File: p*-*-*-*\r\n#1: \x1b[31mred\x07 \xc2\x9b\r\n\r\n\r\n",
     "#1: \x1b[31mred\x07 \xc2\x9b\r\n"},
    {"ManyEntriesSpanManyWrites", "big.htm", many_titles(), many_titles_file(), many_titles_echo()},
    {"ShortTitlesOfEveryLength", "short.htm", short_titles(),
     "\r\n*-*-*-*File: short.htm*-*-*-*\r\n" + short_titles_echo() + "\r\n\r\n", short_titles_echo()},
};

INSTANTIATE_TEST_SUITE_P(Cases, Section, testing::ValuesIn(kSectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A section that fills its buffer exactly never spills into a spool; one
// byte more does.
TEST(Section, SpillsOnlyWhenItOutgrowsItsBuffer) {
  const std::string whole = many_titles_file();
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Fixture f("", whole.size() - extra);
    static int spools_made;
    spools_made = 0;
    f.report.section.create = [](const char** name, os::Error* err) {
      ++spools_made;
      return limited_spool(name, err);
    };
    ASSERT_TRUE(f.run("big.htm", many_titles()));
    EXPECT_EQ(spools_made, static_cast<int>(extra));
    EXPECT_SAME_TEXT(f.file(), whole);
  }
}

// A spool takes whole blocks, so that each of its writes but the last
// starts and ends at a multiple of the block; the last takes the rest. A
// section in memory goes into out.txt in blocks that end at multiples of
// the block in the file.
TEST(Section, WritesGoInWholeBlocks) {
  static std::vector<std::size_t> writes;
  const os::WriteFn recording = [](os::Handle h, const void* buf, std::size_t n, os::Error* err) {
    writes.push_back(n);
    return limited_write(h, buf, n, err);
  };
  const std::string earlier = "earlier\r\n";
  for (bool spooled : {true, false}) {
    SCOPED_TRACE(spooled ? "spooled" : "in memory");
    Fixture f(earlier, spooled ? kBlockedBuffer : kRoomyBuffer);
    f.report.section.block = kBlock;
    (spooled ? f.report.section.write : f.report.file.write) = recording;
    writes.clear();
    ASSERT_TRUE(f.run("big.htm", many_titles()));
    EXPECT_EQ(f.file(), earlier + many_titles_file());
    ASSERT_GT(writes.size(), 2u);
    std::size_t end = spooled ? 0 : earlier.size();  // where each write ends in its file
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
      end += writes[i];
      EXPECT_EQ(end % kBlock, 0u) << "write " << i;
    }
  }
}

// A section spills into a spool as soon as it outgrows its window. Where
// no spool can be made then, it stays in memory, up to the room that the
// buffer has, and a spool is made again only once that is full.
TEST(Section, StaysInMemoryWhereNoSpoolCanBeMade) {
  struct Case {
    const char* name;
    std::size_t room;
    int refused;   // spools that cannot be made, before the first that can
    int attempts;  // to make one
    bool whole;
    bool spooled;
  };
  const Case cases[] = {
      {"SpoolAtTheFirstSpill", 8192, 0, 1, true, true},
      {"MemoryWhereNoFolderTakesASpool", 8192, 99, 1, true, false},
      {"SpoolOnceMemoryIsFull", 1024, 1, 2, true, true},
      {"FailsPastTheRoom", 1024, 99, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("earlier\r\n", kSpillingBuffer);
    std::vector<char> room(c.room);
    f.report.section.buffer = room.data();
    f.report.section.room = c.room;
    static int refused, attempts;
    refused = c.refused;
    attempts = 0;
    f.report.section.create = [](const char** name, os::Error* err) {
      return ++attempts <= refused ? no_spool(name, err) : limited_spool(name, err);
    };
    EXPECT_EQ(f.run("big.htm", many_titles()), c.whole);
    EXPECT_EQ(f.report.section.written > 0, c.spooled);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(f.report.section.error, c.whole ? 0 : EACCES);
    EXPECT_EQ(f.file(), "earlier\r\n" + (c.whole ? many_titles_file() : ""));
  }
}

TEST(Entry, NumbersAreDecimalWithoutPadding) {
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{9}, std::int64_t{10}, std::int64_t{99},
        std::int64_t{100}, std::int64_t{2147483647}, std::int64_t{2147483648},
        std::int64_t{999999999999999999}, std::int64_t{1000000000000000000}, std::int64_t{INT64_MAX},
        std::int64_t{-1}, std::int64_t{-100}, std::int64_t{INT64_MIN}}) {
    Fixture f;
    write_entry(f.report, n, "t");
    ASSERT_TRUE(finish_report(f.report));
    EXPECT_SAME_TEXT(f.echo(), "#" + std::to_string(n) + ": t\r\n");
  }
}

// Numbers in order are counted up from one entry to the next, digit by
// digit; each carry, a number that does not follow the one before, and
// titles of every short length and a few long ones must still come out as
// the numbers and titles they are.
//
// The prefix's text is held as 8-byte words, which counting up adds to
// in place: runs of numbers across the carries that lengthen it to 5 to 8
// digits go on past the next carry of the tens, each entry after a run's
// first written the quick way. "#10000: " fills one word exactly,
// "#100000: " runs into the next, the last digit of "#1000000: " is the
// last byte of the first word, and that of "#10000000: " the first byte of
// the second.
TEST(Entry, NumbersInOrderCountUpAcrossEveryCarry) {
  struct Run {
    std::int64_t from;
    std::int64_t count;
  };
  const Run runs[] = {
      {-3, 3}, {7, 3}, {97, 3}, {995, 3},
      // Through the carries to 5, 6, 7 and 8 digits, and the next one.
      {9998, 13}, {99998, 13}, {999998, 13}, {9999998, 13},
      {9999999999999999, 3}, {999999999999999998, 3}, {INT64_MAX - 2, 3},
      // Numbers that do not follow the one before.
      {5, 2}, {100, 2}, {1, 2},
  };
  std::vector<std::int64_t> numbers;
  for (const Run& run : runs)
    for (std::int64_t k = 0; k < run.count; ++k) numbers.push_back(run.from + k);
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < numbers.size(); ++i) titles.push_back(std::string(i % 41 + (i % 3) * 50, 'a' + i % 26));
  for (std::size_t capacity : {kSpillingBuffer, kRoomyBuffer}) {
    SCOPED_TRACE(capacity);
    Fixture f("", capacity);
    std::string expected;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      write_entry(f.report, numbers[i], titles[i]);
      expected += "#" + std::to_string(numbers[i]) + ": " + titles[i] + "\r\n";
    }
    ASSERT_TRUE(finish_report(f.report));
    EXPECT_SAME_TEXT(f.echo(), expected);
    EXPECT_SAME_TEXT(f.file(), expected);
  }
}

TEST(Terminal, ControlCharactersInEchoedTitlesShowAsQuestionMarks) {
  struct Case {
    const char* name;
    std::string title;
    std::string shown;
  };
  const Case cases[] = {
      {"C0AndDel", "\x1b]0;pwned\x07\ttab\x7f\x01\x1f ok", "?]0;pwned?\ttab??? ok"},
      {"C1AsUtf8",
       "a\xc2\x80"
       "b\xc2\x9b"
       "31mc\xc2\x9f",
       "a?b?31mc?"},
      {"PrintableUtf8Stays", "caf\xc3\xa9 \xc2\xa0\xc2\xbb", "caf\xc3\xa9 \xc2\xa0\xc2\xbb"},
      {"LoneC2AtTheEnd", "x\xc2", "x\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.report.echo_is_terminal = true;
    ASSERT_TRUE(f.run("p", {c.title}));
    EXPECT_SAME_TEXT(f.echo(), "#1: " + c.shown + "\r\n");
    EXPECT_NE(f.file().find(c.title), std::string::npos);
  }
}

TEST(Faults, ShortWritesLoseNothing) {
  Fixture f("", kSpillingBuffer);
  g_limits[f.file_fd].most_per_call = 1;
  g_limits[f.echo_fd].most_per_call = 3;
  f.report.section.create = [](const char** name, os::Error* err) {
    os::Handle h = limited_spool(name, err);
    g_limits[h].most_per_call = 5;
    return h;
  };
  ASSERT_TRUE(f.run("big.htm", many_titles()));
  EXPECT_SAME_TEXT(f.file(), many_titles_file());
}

// Whichever write fails, out.txt must end as it began: a failure in the
// spool leaves it untouched, one while the section goes in cuts it back.
// The failure is the spool's or out.txt's, as it happened.
TEST(Faults, FailedWriteLeavesTheReportAsItWas) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t file_budget;
    std::size_t spool_budget;
    os::CreateFn create;
    bool spool_failed;
  };
  const Case cases[] = {
      {"FileAtOnce", kRoomyBuffer, 0, SIZE_MAX, limited_spool, false},
      {"FilePartway", kRoomyBuffer, 500, SIZE_MAX, limited_spool, false},
      {"FileAfterSpool", kSpillingBuffer, 4000, SIZE_MAX, limited_spool, false},
      {"SpoolAtOnce", kSpillingBuffer, SIZE_MAX, 0, limited_spool, true},
      {"SpoolPartway", kSpillingBuffer, SIZE_MAX, 1000, limited_spool, true},
      {"SpoolCannotBeMade", kSpillingBuffer, SIZE_MAX, SIZE_MAX, no_spool, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("earlier\r\n", c.capacity);
    g_limits[f.file_fd].budget = c.file_budget;
    static std::size_t spool_budget;
    static os::CreateFn create;
    spool_budget = c.spool_budget;
    create = c.create;
    f.report.section.create = [](const char** name, os::Error* err) {
      os::Handle h = create(name, err);
      if (h != os::kNoHandle) g_limits[h].budget = spool_budget;
      return h;
    };
    EXPECT_FALSE(f.run("big.htm", many_titles()));
    EXPECT_EQ(f.report.section.error != 0, c.spool_failed);
    EXPECT_EQ(f.report.file.error != 0, !c.spool_failed);
    if (c.spool_failed) {
      EXPECT_NE(f.report.section.name, nullptr);
    }
    EXPECT_EQ(f.report.restore_error, 0);
    EXPECT_SAME_TEXT(f.file(), "earlier\r\n");
    EXPECT_SAME_TEXT(f.echo(), many_titles_echo());
  }
}

// A spilled section goes into out.txt inside the system (copy_range)
// where it can, and through the tool's memory from where that stopped:
// where the system refuses the call, or a call fails. A failure then
// shows on its own side: the spool's read, or out.txt's write, and
// out.txt is cut back.
TEST(Faults, SpoolGoesInByEitherCopy) {
  struct Case {
    const char* name;
    std::size_t copied;       // bytes that copy_range copies before it fails
    os::Error copy_error;     // and how it fails (0: it does not)
    os::Error read_error;     // the spool's reads fail so
    std::size_t file_budget;  // out.txt takes this many bytes
    bool whole;               // the section lands whole
    bool read_back;           // the spool is read back through memory
  };
  const Case cases[] = {
      {"InsideTheSystem", SIZE_MAX, 0, 0, SIZE_MAX, true, false},
      {"NoSuchCall", 0, ENOSYS, 0, SIZE_MAX, true, true},
      {"OtherFileSystem", 0, EXDEV, 0, SIZE_MAX, true, true},
      {"NotForTheseFiles", 0, EINVAL, 0, SIZE_MAX, true, true},
      {"NotSupported", 0, EOPNOTSUPP, 0, SIZE_MAX, true, true},
      {"SandboxSaysNo", 0, EPERM, 0, SIZE_MAX, true, true},
      {"FailsOnceMidway", 1000, EIO, 0, SIZE_MAX, true, true},
      {"SpoolFailsMidway", 1000, EIO, EIO, SIZE_MAX, false, true},
      {"ReportFailsMidway", 1000, ENOSPC, 0, 1000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.copy_error == 0 && os::kCopyInside == nullptr) {
      std::printf("left out: %s: this build copies through memory only (no copy_file_range or sendfile)\n",
                  c.name);
      continue;
    }
    Fixture f("earlier\r\n", kSpillingBuffer);
    g_copy = {c.copied, c.copy_error};
    g_read_back_error = c.read_error;
    g_limits[f.file_fd].budget = c.file_budget;
    EXPECT_EQ(f.run("big.htm", many_titles()), c.whole);
    EXPECT_GT(g_copy.calls, 0);
    EXPECT_EQ(g_read_back_calls > 0, c.read_back);
    EXPECT_EQ(f.report.section.error, c.read_error);
    EXPECT_EQ(f.report.file.error, c.whole || c.read_error != 0 ? 0 : ENOSPC);
    EXPECT_EQ(f.report.restore_error, 0);
    EXPECT_EQ(f.file(), "earlier\r\n" + (c.whole ? many_titles_file() : ""));
  }
}

TEST(Faults, WriteThatTakesNothingIsAFailure) {
  Fixture f;
  g_limits[f.file_fd].most_per_call = 0;
  EXPECT_FALSE(f.run("p", {"t"}));
  EXPECT_NE(f.report.file.error, 0);
  EXPECT_SAME_TEXT(f.file(), "");
}

TEST(Faults, ClosedPipeStopsTheEchoButNotTheReport) {
  Fixture f;
  g_limits[f.echo_fd] = {SIZE_MAX, 100, EPIPE};
  EXPECT_TRUE(f.run("big.htm", many_titles()));
  EXPECT_TRUE(f.report.echo_reader_gone);
  EXPECT_EQ(f.report.echo.error, 0);
  EXPECT_SAME_TEXT(f.file(), many_titles_file());
}

TEST(Faults, OtherEchoErrorIsKeptAndTheReportCompletes) {
  Fixture f;
  g_limits[f.echo_fd] = {SIZE_MAX, 100, ENOSPC};
  EXPECT_TRUE(f.run("big.htm", many_titles()));
  EXPECT_EQ(f.report.echo.error, ENOSPC);
  EXPECT_SAME_TEXT(f.file(), many_titles_file());
}

// Until the section goes into out.txt, the run holds no lock on it, and
// out.txt has none of its bytes.
TEST(Lock, IsFreeWhileTheSectionCollects) {
  Fixture f("earlier\r\n", kSpillingBuffer);
  f.write_section("big.htm", many_titles());
  ASSERT_NE(f.report.section.handle, os::kNoHandle) << "the section should have spilled";
  int other = open(f.file_name, O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_SAME_TEXT(f.file(), "earlier\r\n");
  flock(other, LOCK_UN);
  close(other);
  ASSERT_TRUE(finish_report(f.report));
  EXPECT_SAME_TEXT(f.file(), "earlier\r\n" + many_titles_file());
}

// A signal that arrives while the section goes into out.txt: the handler
// the tool installs cuts out.txt back, then the process dies of the same
// signal. The write seam raises the signal part-way through the copy.
// The copy is from memory, from the spool inside the system, or from the
// spool through memory where the system refuses that.
TEST(Interrupt, DuringTheCopyCutsTheReportBack) {
  struct Copy {
    std::size_t capacity;
    os::Error refused;  // copy_range fails at once with this
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    for (Copy copy : {Copy{kSpillingBuffer, 0}, Copy{kSpillingBuffer, ENOSYS}, Copy{kRoomyBuffer, 0}}) {
      SCOPED_TRACE(testing::Message() << copy.capacity << " " << copy.refused);
      Fixture f("earlier\r\n", copy.capacity);
      auto interrupted_run = [&] {
        // Its own deadline, well within the test's: a run that spins dies
        // of SIGKILL, not of the signal, and the test says so.
        deadline::Scope child(deadline::kSeconds / 2, "the interrupted run");
        os::init_process();
        g_limits[f.file_fd] = SinkLimits{7, 500, EIO, sig};
        if (copy.refused != 0) g_copy = {0, copy.refused};
        f.run("big.htm", many_titles());
        std::exit(0);
      };
      // A run that did not die of the signal says what went wrong; the
      // others would go the same way.
      ASSERT_EXIT(interrupted_run(), testing::KilledBySignal(sig), "");
      EXPECT_SAME_TEXT(f.file(), "earlier\r\n");
    }
  }
}

// A close that reports a write the system lost only then, as a network
// file system may. Meanwhile, once the lock is gone, another run may
// append (`late_writer`), or someone may remove out.txt.
std::string late_writer;
bool late_removal = false;
bool failing_close(os::Handle h, os::Error* err) {
  if (!late_writer.empty()) {
    int fd = open("out.txt", O_WRONLY | O_APPEND);
    if (fd < 0 || write(fd, late_writer.data(), late_writer.size()) < 0) std::abort();
    close(fd);
  }
  if (late_removal) unlink("out.txt");
  close(static_cast<int>(h));
  *err = EIO;
  return false;
}

TEST(Faults, ErrorAtCloseCutsTheReportBackOnlyIfItIsAsTheRunLeftIt) {
  const std::string section = "\r\n*-*-*-*File: p*-*-*-*\r\n#1: t\r\n\r\n\r\n";
  struct Case {
    const char* name;
    std::string late_writer;
    bool late_removal;
    os::Error restore_error;
    std::optional<std::string> after;  // nullopt: no out.txt
    int titles = 1;                    // more than one spill into a spool, which the system copies
  };
  const Case cases[] = {
      {"NobodyAppended", "", false, 0, "earlier\r\n"},
      {"NobodyAppendedToASpooledSection", "", false, 0, "earlier\r\n", 200},
      {"AnotherRunAppended", "other\r\n", false, os::kChangedMeanwhile,
       "earlier\r\n" + section + "other\r\n"},
      // Removed with the section in it: nothing is left to cut back.
      {"RemovedMeanwhileIsNotMadeAgain", "", true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/threadlist-close-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir), 0);  // the report is reopened by its name
    int fd = open("out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(write(fd, "earlier\r\n", 9), 9);
    std::vector<char> section_buffer(64), echo_buffer(64);
    Report report;
    report.file = Output{.handle = fd, .close = failing_close};
    report.section = Output{.create = os::create_spool, .buffer = section_buffer.data(), .capacity = 64};
    report.echo = Output{
        .handle = open("/dev/null", O_WRONLY), .buffer = echo_buffer.data(), .capacity = echo_buffer.size()};
    late_writer = c.late_writer;
    late_removal = c.late_removal;
    write_section_header(report, "p");
    for (int i = 1; i <= c.titles; ++i) write_entry(report, i, "t");
    write_section_trailer(report);
    EXPECT_FALSE(finish_report(report));
    EXPECT_EQ(report.file.error, EIO);
    EXPECT_EQ(report.restore_error, c.restore_error);
    int reader = open("out.txt", O_RDONLY);
    if (c.after) {
      EXPECT_SAME_TEXT(contents(reader), *c.after);
    } else {
      EXPECT_LT(reader, 0) << "out.txt was made again";
    }
    if (reader >= 0) close(reader);
    close(report.echo.handle);
    unlink("out.txt");
    ASSERT_EQ(chdir(here), 0);
    rmdir(dir);
  }
}

}  // namespace
