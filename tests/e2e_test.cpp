// End-to-end runs of the built tool in a fresh folder, compared byte for
// byte: exit status, standard output, standard error and out.txt. One table
// of cases serves every way of starting the tool (native, or the Windows
// build under Wine).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// How the tool is started.
struct Launcher {
  std::string name;
  std::vector<std::string> command;  // the tool's path, behind its runner if any
  std::string shown_path;            // the path the usage message must show
  bool windows = false;
  std::vector<std::string> env;  // NAME=value settings the runner needs
};
void PrintTo(const Launcher& l, std::ostream* os) { *os << l.name; }

std::vector<Launcher> launchers() {
  std::vector<Launcher> all;
  std::string native = fs::canonical(THREADLIST_BIN).string();
  all.push_back({"Native", {native}, native, false, {}});
#ifdef THREADLIST_WINDOWS_EXE
  std::string exe = fs::canonical(THREADLIST_WINDOWS_EXE).string();
  std::string shown = "Z:" + exe;
  for (char& c : shown)
    if (c == '/') c = '\\';
  // Arguments cross from UTF-8 to UTF-16 and back unchanged under a UTF-8
  // locale.
  all.push_back({"Wine",
                 {THREADLIST_WINE, exe},
                 shown,
                 true,
                 {"WINEDEBUG=-all", "WINEPREFIX=" THREADLIST_WINEPREFIX, "LANG=C.UTF-8"}});
#endif
  return all;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Where the tool's standard output goes.
enum class Stdout { File, DevNull, DevFull, PipeClosedEarly, Terminal };

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  Stdout stdout_to = Stdout::File;
  rlim_t file_size_limit = RLIM_INFINITY;
  bool as_nobody = false;  // drop root's rights, which ignore file modes
};

constexpr uid_t kNobody = 65534;

const std::string M = "<a href=\"showthread.php?t=";

std::string link_line(int id, const std::string& title) {
  return "<tr><td>" + M + std::to_string(id) + "\" id=\"t" + std::to_string(id) + "\">" + title +
         "</a></td></tr>\r\n";
}

class EndToEnd : public testing::TestWithParam<Launcher> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/threadlist-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  bool on_windows() const { return GetParam().windows; }

  fs::path report() const { return work_ / "out.txt"; }

  // A started run of the tool: its process and where its output goes.
  struct Child {
    pid_t pid = -1;
    Stdout stdout_to = Stdout::File;
    int reader = -1;  // the parent's end of a pipe or terminal
    fs::path out_path, err_path;
  };

  Child start(const std::vector<std::string>& args, RunOptions opts = {}, const std::string& tag = "") {
    std::vector<std::string> argv = GetParam().command;
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> settings = GetParam().env;
    std::vector<char*> env;
    for (std::string& e : settings) env.push_back(e.data());
    Child c{-1, opts.stdout_to, -1, root_ / ("stdout" + tag), root_ / ("stderr" + tag)};
    int writer = -1;
    if (opts.stdout_to == Stdout::Terminal) {
      struct termios raw = {};
      cfmakeraw(&raw);  // the entries' own CR LF must reach the test unchanged
      if (openpty(&c.reader, &writer, nullptr, &raw, nullptr) != 0) ADD_FAILURE() << "openpty";
    } else if (opts.stdout_to == Stdout::PipeClosedEarly) {
      int fds[2];
      if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
      c.reader = fds[0];
      writer = fds[1];
    }
    c.pid = fork();
    if (c.pid == 0) {
      if (chdir(work_.c_str()) != 0) _exit(120);
      int out = writer;
      if (opts.stdout_to == Stdout::File) out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (opts.stdout_to == Stdout::DevNull) out = open("/dev/null", O_WRONLY);
      if (opts.stdout_to == Stdout::DevFull) out = open("/dev/full", O_WRONLY);
      int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) _exit(121);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (c.reader >= 0) close(c.reader);
      for (char* setting : env) putenv(setting);
      if (opts.file_size_limit != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {opts.file_size_limit, opts.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      if (opts.as_nobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(123);
      execv(cargv[0], cargv.data());
      _exit(122);
    }
    if (writer >= 0) close(writer);
    return c;
  }

  Outcome finish(Child& c) {
    Outcome r;
    if (c.stdout_to == Stdout::Terminal) {
      char buf[4096];
      for (ssize_t n; (n = read(c.reader, buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<std::size_t>(n));
      close(c.reader);
    } else if (c.stdout_to == Stdout::PipeClosedEarly) {
      char buf[16];
      ssize_t n = read(c.reader, buf, sizeof buf);  // the reader takes a little, then goes away
      if (n > 0) r.out.assign(buf, static_cast<std::size_t>(n));
      close(c.reader);
    }
    int wstatus = 0;
    waitpid(c.pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (c.stdout_to == Stdout::File) r.out = read_file(c.out_path);
    r.err = read_file(c.err_path);
    return r;
  }

  Outcome run(const std::vector<std::string>& args, RunOptions opts = {}) {
    Child c = start(args, opts);
    return finish(c);
  }

  fs::path root_, work_;
};

std::string section(const std::string& path, const std::vector<std::string>& titles) {
  std::string s = "\r\n*-*-*-*File: " + path + "*-*-*-*\r\n";
  for (std::size_t i = 0; i < titles.size(); ++i)
    s += "#" + std::to_string(i + 1) + ": " + titles[i] + "\r\n";
  return s + "\r\n\r\n";
}

std::string echo(const std::vector<std::string>& titles) {
  std::string s;
  for (std::size_t i = 0; i < titles.size(); ++i)
    s += "#" + std::to_string(i + 1) + ": " + titles[i] + "\r\n";
  return s;
}

TEST_P(EndToEnd, ListsTheTitlesOfAPage) {
  write_file(work_ / "listing-2.htm", "<html>\r\n" + link_line(1, "First steps") +
                                          "<tr><td><span><a href=\"x\">View</a></span>" + M +
                                          "3\">Skipped</a>\r\n" + link_line(2, "Second go") + "</html>\r\n");
  Outcome r = run({"listing-2.htm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "#1: First steps\r\n#2: Second go\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(report()),
            "\r\n*-*-*-*File: listing-2.htm*-*-*-*\r\n#1: First steps\r\n#2: Second go\r\n\r\n\r\n");
}

TEST_P(EndToEnd, TwoRunsAppendTwoSectionsEachNumberedFromOne) {
  write_file(work_ / "p.htm", link_line(1, "A") + link_line(2, "B"));
  ASSERT_EQ(run({"p.htm"}).status, 0);
  ASSERT_EQ(run({"p.htm"}).status, 0);
  EXPECT_EQ(read_file(report()), section("p.htm", {"A", "B"}) + section("p.htm", {"A", "B"}));
}

TEST_P(EndToEnd, PageWithoutLinksAddsHeaderAndTrailerOnly) {
  for (const char* page : {"", "<html>\r\n<body>no threads</body>\r\n"}) {
    write_file(work_ / "none.htm", page);
    fs::remove(report());
    Outcome r = run({"none.htm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(report()), section("none.htm", {}));
  }
}

TEST_P(EndToEnd, PathIsWrittenAsTyped) {
  fs::create_directory(work_ / "sub dir");
  std::string odd = "sub dir/100% sure \xc3\xa9t\xc3\xa9 %s.htm";
  write_file(work_ / odd, link_line(1, "T"));
  Outcome r = run({odd});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo({"T"}));
  EXPECT_EQ(read_file(report()), section(odd, {"T"}));
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const fs::path&)> prepare;  // given the work folder
  std::string stdout_text;                       // "" for the usage message
  std::optional<std::string> report_after;       // nullopt: no report file at all
};

const std::string kEarlier = "\r\n*-*-*-*File: old.htm*-*-*-*\r\n#1: Old\r\n\r\n\r\n";
void nothing(const fs::path&) {}
void earlier_report(const fs::path& w) { write_file(w / "out.txt", kEarlier); }
void page(const fs::path& w) { write_file(w / "p.htm", link_line(1, "T")); }

const ErrorCase kErrorCases[] = {
    {"NoArgument", {}, nothing, "", std::nullopt},
    {"TwoArguments", {"a.htm", "b.htm"}, page, "", std::nullopt},
    {"UnquotedBlanksMakeSeveralArguments", {"my", "page.htm"}, page, "", std::nullopt},
    {"MissingPageCreatesAnEmptyReport", {"missing.htm"}, nothing, "Error opening files!", ""},
    {"MissingPageLeavesTheReportAlone", {"missing.htm"}, earlier_report, "Error opening files!", kEarlier},
    {"DirectoryPageCreatesAnEmptyReport",
     {"dir"},
     [](const fs::path& w) { fs::create_directory(w / "dir"); },
     "Error opening files!",
     ""},
    {"DirectoryPageLeavesTheReportAlone",
     {"dir"},
     [](const fs::path& w) {
       fs::create_directory(w / "dir");
       earlier_report(w);
     },
     "Error opening files!",
     kEarlier},
    {"ReportThatCannotBeOpened",
     {"p.htm"},
     [](const fs::path& w) {
       page(w);
       fs::create_directory(w / "out.txt");
     },
     "Error opening files!",
     std::nullopt},
    {"WildcardIsTakenLiterally",
     {"*.htm"},
     [](const fs::path& w) { write_file(w / "a.htm", link_line(1, "A")); },
     "Error opening files!",
     ""},
};

TEST_P(EndToEnd, ErrorCasesExitWithStatusOne) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directory(work_);
    c.prepare(work_);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    std::string expected =
        c.stdout_text.empty() ? "To run, type: " + GetParam().shown_path + " FILENAME" : c.stdout_text;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    if (!c.report_after) {
      EXPECT_TRUE(!fs::exists(report()) || fs::is_directory(report()));
    } else {
      EXPECT_EQ(read_file(report()), *c.report_after);
    }
  }
}

TEST_P(EndToEnd, ReadOnlyReportIsAnOpenError) {
  // Root ignores file modes, so root runs the tool as nobody; Wine's
  // prefix would then belong to someone else.
  bool root = geteuid() == 0;
  if (root && on_windows()) GTEST_SKIP() << "not on Windows: running as another user";
  page(work_);
  earlier_report(work_);
  fs::permissions(work_, fs::perms::all);
  fs::permissions(report(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  RunOptions opts;
  opts.as_nobody = root;
  Outcome r = run({"p.htm"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error opening files!");
  EXPECT_EQ(read_file(report()), kEarlier);
  // The same run with a writable report succeeds: the page itself was
  // readable all along.
  fs::permissions(report(), fs::perms::all);
  EXPECT_EQ(run({"p.htm"}, opts).status, 0);
}

std::vector<std::string> numbered_titles(const std::string& stem, int count) {
  std::vector<std::string> titles;
  for (int i = 1; i <= count; ++i) titles.push_back(stem + " thread number " + std::to_string(i));
  return titles;
}

std::string page_of(const std::vector<std::string>& titles) {
  std::string page = "<html>\r\n";
  int id = 1000;
  for (const std::string& t : titles) page += link_line(++id, t);
  return page + "</html>\r\n";
}

TEST_P(EndToEnd, FullStandardOutputFailsButTheReportCompletes) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: /dev/full";
  std::vector<std::string> titles = numbered_titles("t", 50);
  write_file(work_ / "p.htm", page_of(titles));
  Outcome r = run({"p.htm"}, {Stdout::DevFull});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "threadlist: standard output: No space left on device\n");
  EXPECT_EQ(read_file(report()), section("p.htm", titles));
}

TEST_P(EndToEnd, ClosedPipeStopsTheEchoOnly) {
  std::vector<std::string> titles = numbered_titles("t", 20000);
  write_file(work_ / "p.htm", page_of(titles));
  Outcome r = run({"p.htm"}, {Stdout::PipeClosedEarly});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo(titles).substr(0, r.out.size()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(report()), section("p.htm", titles));
}

TEST_P(EndToEnd, ReportWriteFailureLeavesTheReportAsItWas) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: RLIMIT_FSIZE";
  write_file(work_ / "p.htm", page_of(numbered_titles("t", 5000)));
  earlier_report(work_);
  RunOptions opts{Stdout::DevNull, 100000};
  Outcome r = run({"p.htm"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "threadlist: out.txt: File too large\n");
  EXPECT_EQ(read_file(report()), kEarlier);
}

TEST_P(EndToEnd, ReadErrorKeepsTheEntriesAndFails) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: /proc/self/mem";
  Outcome r = run({"/proc/self/mem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "threadlist: /proc/self/mem: Input/output error\n");
  EXPECT_EQ(read_file(report()), section("/proc/self/mem", {}));
}

TEST_P(EndToEnd, TerminalSeesControlBytesAsQuestionMarks) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: pseudo-terminal";
  write_file(work_ / "p.htm", link_line(1, "\x1b[31mred\x07\tbell\x7f \xc3\xa9") + link_line(2, "plain"));
  Outcome r = run({"p.htm"}, {Stdout::Terminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "#1: ?[31mred?\tbell? \xc3\xa9\r\n#2: plain\r\n");
  EXPECT_EQ(read_file(report()), section("p.htm", {"\x1b[31mred\x07\tbell\x7f \xc3\xa9", "plain"}));
}

// Runs that share out.txt each leave their section whole: no section may
// start inside another.
TEST_P(EndToEnd, ParallelRunsLeaveWholeSections) {
  constexpr int kRuns = 4;
  std::vector<std::string> sections;
  for (int i = 0; i < kRuns; ++i) {
    std::string name = "page" + std::to_string(i) + ".htm";
    std::vector<std::string> titles = numbered_titles(name, 20000);
    write_file(work_ / name, page_of(titles));
    sections.push_back(section(name, titles));
  }
  std::vector<Child> children;
  for (int i = 0; i < kRuns; ++i)
    children.push_back(start({"page" + std::to_string(i) + ".htm"}, {Stdout::DevNull}, std::to_string(i)));
  for (Child& c : children) {
    Outcome r = finish(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  std::string all = read_file(report());
  std::vector<bool> seen(kRuns, false);
  for (std::size_t at = 0; at < all.size();) {
    int match = -1;
    for (int i = 0; i < kRuns; ++i)
      if (!seen[i] && all.compare(at, sections[i].size(), sections[i]) == 0) match = i;
    ASSERT_NE(match, -1) << "no whole section starts at byte " << at;
    seen[match] = true;
    at += sections[match].size();
  }
  EXPECT_EQ(seen, std::vector<bool>(kRuns, true));
}

INSTANTIATE_TEST_SUITE_P(Launchers, EndToEnd, testing::ValuesIn(launchers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
