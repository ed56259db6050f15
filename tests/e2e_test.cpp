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
#include <map>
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
};
void PrintTo(const Launcher& l, std::ostream* os) { *os << l.name; }

std::vector<Launcher> launchers() {
  std::vector<Launcher> all;
  std::string native = fs::canonical(THREADLIST_BIN).string();
  all.push_back({"Native", {native}, native, false});
#ifdef THREADLIST_WINDOWS_EXE
  std::string exe = fs::canonical(THREADLIST_WINDOWS_EXE).string();
  std::string shown = "Z:" + exe;
  for (char& c : shown)
    if (c == '/') c = '\\';
  all.push_back({"Wine", {THREADLIST_WINE, exe}, shown, true});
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
enum class Stdout { File, DevFull, PipeClosedEarly, Terminal };

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  Stdout stdout_to = Stdout::File;
  rlim_t file_size_limit = RLIM_INFINITY;
};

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

  void skip_on_windows(const char* why) {
    if (GetParam().windows) GTEST_SKIP() << "not on Windows: " << why;
  }

  fs::path report() const { return work_ / "out.txt"; }

  Outcome run(const std::vector<std::string>& args, RunOptions opts = {}) {
    std::vector<std::string> argv = GetParam().command;
    argv.insert(argv.end(), args.begin(), args.end());
    fs::path out_path = root_ / "stdout", err_path = root_ / "stderr";
    int master = -1;
    int pipe_fds[2] = {-1, -1};
    if (opts.stdout_to == Stdout::Terminal) {
      int slave = -1;
      struct termios raw;
      cfmakeraw(&raw);
      if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) ADD_FAILURE() << "openpty";
      pipe_fds[1] = slave;
    } else if (opts.stdout_to == Stdout::PipeClosedEarly) {
      if (pipe(pipe_fds) != 0) ADD_FAILURE() << "pipe";
    }
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(work_.c_str()) != 0) _exit(120);
      int out = -1;
      switch (opts.stdout_to) {
        case Stdout::File:
          out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          break;
        case Stdout::DevFull:
          out = open("/dev/full", O_WRONLY);
          break;
        case Stdout::PipeClosedEarly:
        case Stdout::Terminal:
          out = pipe_fds[1];
          break;
      }
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) _exit(121);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (opts.file_size_limit != RLIM_INFINITY) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {opts.file_size_limit, opts.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      std::vector<char*> cargv;
      for (std::string& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(122);
    }
    Outcome r;
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    if (opts.stdout_to == Stdout::Terminal) {
      char buf[4096];
      for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        r.out.append(buf, static_cast<std::size_t>(n));
      close(master);
    } else if (opts.stdout_to == Stdout::PipeClosedEarly) {
      char buf[16];
      ssize_t n = read(pipe_fds[0], buf, sizeof buf);  // the reader takes a little, then goes away
      if (n > 0) r.out.assign(buf, static_cast<std::size_t>(n));
      close(pipe_fds[0]);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (opts.stdout_to == Stdout::File) r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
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
  if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only files";
  page(work_);
  earlier_report(work_);
  fs::permissions(report(), fs::perms::owner_read);
  Outcome r = run({"p.htm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error opening files!");
  EXPECT_EQ(read_file(report()), kEarlier);
}

INSTANTIATE_TEST_SUITE_P(Launchers, EndToEnd, testing::ValuesIn(launchers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
