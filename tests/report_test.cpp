#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "report.h"

namespace {

// Limits that the write seam puts on each destination, by file descriptor.
struct SinkLimits {
  std::size_t most_per_call = SIZE_MAX;  // longer writes come back short
  std::size_t budget = SIZE_MAX;         // bytes accepted before failing
  os::Error fail_code = ENOSPC;
};
SinkLimits g_limits[64];

std::ptrdiff_t limited_write(os::Handle h, const void* buf, std::size_t n, os::Error* err) {
  SinkLimits& l = g_limits[h];
  if (l.budget == 0) {
    *err = l.fail_code;
    return -1;
  }
  n = std::min({n, l.most_per_call, l.budget});
  ssize_t put = write(static_cast<int>(h), buf, n);
  if (put > 0) l.budget -= static_cast<std::size_t>(put);
  return put;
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
// write seam, with small buffers so that a section spans many writes.
struct Fixture {
  char file_name[32] = "/tmp/threadlist-report-XXXXXX";
  char echo_name[32] = "/tmp/threadlist-echo-XXXXXX";
  int file_fd = mkstemp(file_name);
  int echo_fd = mkstemp(echo_name);
  int file_reader = dup(file_fd);  // stays open after the report closes
  std::vector<char> file_buffer = std::vector<char>(64);
  std::vector<char> echo_buffer = std::vector<char>(64);
  Report report;

  explicit Fixture(std::string_view earlier = "") {
    if (!earlier.empty() && write(file_fd, earlier.data(), earlier.size()) < 0) std::abort();
    fcntl(file_fd, F_SETFL, O_APPEND);
    g_limits[file_fd] = g_limits[echo_fd] = SinkLimits{};
    report.file = Output{.handle = file_fd,
                         .write = limited_write,
                         .buffer = file_buffer.data(),
                         .capacity = file_buffer.size()};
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
  bool run(std::string_view path, const std::vector<std::string>& titles) {
    begin_section(report);
    write_section_header(report, path);
    std::int64_t number = 0;
    for (const std::string& t : titles) write_entry(report, ++number, t);
    write_section_trailer(report);
    return finish_report(report);
  }
  std::string file() { return contents(file_reader); }
  std::string echo() { return contents(echo_fd); }
};

struct SectionCase {
  const char* name;
  std::string path;
  std::vector<std::string> titles;
  std::string file;  // the bytes the section adds to the report
  std::string echo;
};
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class Section : public testing::TestWithParam<SectionCase> {};

TEST_P(Section, AppendsExactBytesAndEchoesEntries) {
  const SectionCase& c = GetParam();
  Fixture f("earlier section\r\n");
  ASSERT_TRUE(f.run(c.path, c.titles));
  EXPECT_EQ(f.file(), "earlier section\r\n" + c.file);
  EXPECT_EQ(f.echo(), c.echo);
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
     {"\x1b[31mred\x07"},
     "\r\n*-*-*-*File: p*-*-*-*\r\n#1: \x1b[31mred\x07\r\n\r\n\r\n",
     "#1: \x1b[31mred\x07\r\n"},
    {"ManyEntriesSpanManyWrites", "big.htm", many_titles(), many_titles_file(), many_titles_echo()},
};

INSTANTIATE_TEST_SUITE_P(Cases, Section, testing::ValuesIn(kSectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Entry, NumbersAreDecimalWithoutPadding) {
  for (std::int64_t n :
       {std::int64_t{1}, std::int64_t{10}, std::int64_t{2147483647}, std::int64_t{2147483648}}) {
    Fixture f;
    write_entry(f.report, n, "t");
    ASSERT_TRUE(finish_report(f.report));
    EXPECT_EQ(f.echo(), "#" + std::to_string(n) + ": t\r\n");
  }
}

TEST(Terminal, ControlBytesInEchoedTitlesShowAsQuestionMarks) {
  Fixture f;
  f.report.echo_is_terminal = true;
  const std::string title = "\x1b]0;pwned\x07\ttab\x7f\x01\x1f ok \xc3\xa9";
  ASSERT_TRUE(f.run("p", {title}));
  EXPECT_EQ(f.echo(), "#1: ?]0;pwned?\ttab??? ok \xc3\xa9\r\n");
  EXPECT_NE(f.file().find(title), std::string::npos);
}

TEST(Faults, ShortWritesLoseNothing) {
  Fixture f;
  g_limits[f.file_fd].most_per_call = 1;
  g_limits[f.echo_fd].most_per_call = 3;
  ASSERT_TRUE(f.run("big.htm", many_titles()));
  EXPECT_EQ(f.file(), many_titles_file());
}

TEST(Faults, FailedReportWriteLeavesTheReportAsItWas) {
  for (std::size_t budget : {0, 1, 40, 500, 4000}) {
    SCOPED_TRACE(budget);
    Fixture f("earlier\r\n");
    g_limits[f.file_fd].budget = budget;
    EXPECT_FALSE(f.run("big.htm", many_titles()));
    EXPECT_EQ(f.report.file.error, ENOSPC);
    EXPECT_EQ(f.report.restore_error, 0);
    EXPECT_EQ(f.file(), "earlier\r\n");
  }
}

TEST(Faults, WriteThatTakesNothingIsAFailure) {
  Fixture f;
  g_limits[f.file_fd].most_per_call = 0;
  EXPECT_FALSE(f.run("p", {"t"}));
  EXPECT_NE(f.report.file.error, 0);
  EXPECT_EQ(f.file(), "");
}

TEST(Faults, ClosedPipeStopsTheEchoButNotTheReport) {
  Fixture f;
  g_limits[f.echo_fd] = {SIZE_MAX, 100, EPIPE};
  EXPECT_TRUE(f.run("big.htm", many_titles()));
  EXPECT_TRUE(f.report.echo_reader_gone);
  EXPECT_EQ(f.report.echo.error, 0);
  EXPECT_EQ(f.file(), many_titles_file());
}

TEST(Faults, OtherEchoErrorIsKeptAndTheReportCompletes) {
  Fixture f;
  g_limits[f.echo_fd] = {SIZE_MAX, 100, ENOSPC};
  EXPECT_TRUE(f.run("big.htm", many_titles()));
  EXPECT_EQ(f.report.echo.error, ENOSPC);
  EXPECT_EQ(f.file(), many_titles_file());
}

// A close that reports a write the system lost only then, as a network
// file system may; `late_writer` appends as another run would once the
// lock is gone.
std::string late_writer;
bool failing_close(os::Handle h, os::Error* err) {
  if (!late_writer.empty()) {
    int fd = open("out.txt", O_WRONLY | O_APPEND);
    if (fd < 0 || write(fd, late_writer.data(), late_writer.size()) < 0) std::abort();
    close(fd);
  }
  close(static_cast<int>(h));
  *err = EIO;
  return false;
}

TEST(Faults, ErrorAtCloseCutsTheReportBackUnlessAnotherRunAppended) {
  struct Case {
    const char* name;
    std::string late_writer;
    bool restored;
  };
  for (const Case& c : {Case{"NobodyAppended", "", true}, Case{"AnotherRunAppended", "other\r\n", false}}) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/threadlist-close-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir), 0);  // the report is reopened by its name
    int fd = open("out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_EQ(write(fd, "earlier\r\n", 9), 9);
    std::vector<char> file_buffer(64), echo_buffer(64);
    Report report;
    report.file = Output{
        .handle = fd, .close = failing_close, .buffer = file_buffer.data(), .capacity = file_buffer.size()};
    report.echo = Output{
        .handle = open("/dev/null", O_WRONLY), .buffer = echo_buffer.data(), .capacity = echo_buffer.size()};
    late_writer = c.late_writer;
    begin_section(report);
    write_section_header(report, "p");
    write_entry(report, 1, "t");
    write_section_trailer(report);
    EXPECT_FALSE(finish_report(report));
    EXPECT_EQ(report.file.error, EIO);
    int reader = open("out.txt", O_RDONLY);
    std::string after = contents(reader);
    close(reader);
    if (c.restored) {
      EXPECT_EQ(report.restore_error, 0);
      EXPECT_EQ(after, "earlier\r\n");
    } else {
      EXPECT_EQ(report.restore_error, os::kChangedMeanwhile);
      EXPECT_EQ(after, "earlier\r\n\r\n*-*-*-*File: p*-*-*-*\r\n#1: t\r\n\r\n\r\n" + c.late_writer);
    }
    close(report.echo.handle);
    unlink("out.txt");
    ASSERT_EQ(chdir(here), 0);
    rmdir(dir);
  }
}

}  // namespace
