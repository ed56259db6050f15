// End-to-end runs of the built tool at the moment its section goes into
// out.txt: signals of every terminating kind before, during and after the
// copy, runs that share out.txt, a file system without locks, an
// append-only out.txt, and a spool that must find a folder. The status a
// run ends with and what out.txt holds must always agree: a run that
// completed (status 0, or 1 for its page or its standard output) has its
// whole section there, a run that failed or died of a signal has none.
//
// Races are driven through strace: a run is stopped at a chosen system
// call (a SIGSTOP injected there), the test acts, and the run goes on.
#include "e2e.h"

namespace e2e {
namespace {

// The signals that end a process by default and that shells, schedulers
// and users send: Ctrl-C, kill, a hangup, Ctrl-\, timers and CPU limits,
// a power failure, and the user's own; and the rest whose default ends a
// process, sent here by kill: those a processor fault raises (SIGBUS has
// a handler of its own, which also catches a page that shrinks under its
// mapping), SIGIO, and SIGSTKFLT or SIGEMT where the
// architecture has them.
struct SignalCase {
  const char* name;
  int signal;
};
// Built with the sanitizers: their runtime handles some faults itself.
#ifdef THREADLIST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// qemu-user keeps the highest real-time signal for itself, so a program
// under it never receives that one; and a SIGSEGV, SIGFPE or SIGILL that
// kill sends during the copy or as out.txt closes ends qemu-user itself
// (of SIGSEGV) instead of reaching the program's handler.
std::vector<SignalCase> terminating_signals(bool emulated) {
  static const std::vector<SignalCase> all = {
      {"INT", SIGINT},       {"TERM", SIGTERM},   {"HUP", SIGHUP},   {"QUIT", SIGQUIT},
      {"ABRT", SIGABRT},     {"USR1", SIGUSR1},   {"USR2", SIGUSR2}, {"ALRM", SIGALRM},
      {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},   {"XCPU", SIGXCPU}, {"PWR", SIGPWR},
      {"SYS", SIGSYS},       {"BUS", SIGBUS},     {"SEGV", SIGSEGV}, {"FPE", SIGFPE},
      {"ILL", SIGILL},       {"TRAP", SIGTRAP},   {"IO", SIGIO},     {"RTMIN", SIGRTMIN},
      {"RTMAX", SIGRTMAX},
  // Not every architecture has these (MIPS has SIGEMT and no SIGSTKFLT).
#ifdef SIGSTKFLT
      {"STKFLT", SIGSTKFLT},
#endif
#ifdef SIGEMT
      {"EMT", SIGEMT},
#endif
  };
  std::vector<SignalCase> kept;
  for (const SignalCase& s : all) {
    bool qemu_takes_it =
        s.signal == SIGRTMAX || s.signal == SIGSEGV || s.signal == SIGFPE || s.signal == SIGILL;
    // A sanitized build's runtime handles these faults itself, and the
    // tool leaves a signal that something else handles to it.
    bool sanitizer_takes_it = kSanitized && (s.signal == SIGSEGV || s.signal == SIGFPE);
    if (!(emulated && qemu_takes_it) && !sanitizer_takes_it) kept.push_back(s);
  }
  return kept;
}

// A section that stays in memory until it goes into out.txt in one write,
// and one that spills into a spool and goes in over several.
struct SizeCase {
  const char* name;
  int titles;
};
const SizeCase kSizes[] = {{"InMemory", 3000}, {"Spooled", 40000}};

class Commit : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (on_windows())
      GTEST_SKIP() << "not on Windows: strace and POSIX signals (the console events are "
                      "played by tests/windows/console_events.cpp)";
  }

  std::string in_work(const std::string& name) const { return (work_ / name).string(); }

  // strace options that stop the run when its n-th write to out.txt has
  // returned, and do to that write what `also` says (":error=ENOSPC").
  std::vector<std::string> stop_at_write(int n, const std::string& also = "",
                                         std::vector<std::string> more = {}) const {
    std::vector<std::string> opts = {"-P", in_work("out.txt"), "-e", "trace=write,flock"};
    opts.insert(opts.end(), more.begin(), more.end());
    opts.insert(opts.end(), {"-e", "inject=write" + also + ":signal=SIGSTOP:when=" + std::to_string(n)});
    return opts;
  }

  // True when out.txt is the only file the runs left in the work folder,
  // but for the pages: no spool outlived its run.
  void expect_no_file_left_behind() {
    for (const auto& entry : fs::directory_iterator(work_)) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "out.txt" || entry.path().extension() == ".htm") << "left behind: " << name;
    }
  }

  std::vector<std::string> write_page(const std::string& name, int titles) {
    std::vector<std::string> t = numbered_titles(name, titles);
    write_file(work_ / name, page_of(t));
    return t;
  }
};

// A signal while the section goes into out.txt: out.txt is cut back to
// what it held, and the run dies of that signal.
TEST_P(Commit, SignalDuringTheCopyCutsTheReportBack) {
  for (const SizeCase& size : kSizes) {
    write_page("p.htm", size.titles);
    for (const SignalCase& sig : terminating_signals(GetParam().emulated)) {
      SCOPED_TRACE(std::string(size.name) + " SIG" + sig.name);
      write_file(report(), kEarlier);
      Child run = start({"p.htm"}, {.stdout_to = Stdout::DevNull, .strace = stop_at_write(1)});
      pid_t tool = stopped_tool(run);
      ASSERT_GT(fs::file_size(report()), kEarlier.size()) << "the copy should have begun";
      signal_tool(tool, sig.signal);
      signal_tool(tool, SIGCONT);
      Outcome r = finish(run);
      EXPECT_EQ(r.status, 128 + sig.signal);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(report()), kEarlier);
      expect_no_file_left_behind();
    }
  }
}

// A signal during the copy where the cut itself fails (an I/O error):
// out.txt keeps what went in, and the run says so before it dies of that
// signal.
TEST_P(Commit, SignalDuringTheCopyWhoseCutFailsSaysSo) {
  std::vector<std::string> titles = write_page("p.htm", 3000);
  write_file(report(), kEarlier);
  Child run = start({"p.htm"},
                    {.stdout_to = Stdout::DevNull,
                     .strace = {"-P", in_work("out.txt"), "-e", "trace=write,flock,ftruncate", "-e",
                                "inject=ftruncate:error=EIO", "-e", "inject=write:signal=SIGSTOP:when=1"}});
  pid_t tool = stopped_tool(run);
  signal_tool(tool, SIGTERM);
  signal_tool(tool, SIGCONT);
  Outcome r = finish(run);
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.err, "threadlist: out.txt: cannot cut back to its earlier length: Input/output error\n");
  EXPECT_EQ(read_file(report()), kEarlier + section("p.htm", titles));
}

// A signal once the section is in, while the run waits to write its last
// message to a standard error that nobody reads (`2>fifo`): the run ends
// at once, as completed, with the status it had earned (1, for its
// standard output), and the section stays.
TEST_P(Commit, SignalOnceTheSectionIsInEndsTheRunAsCompleted) {
  std::vector<std::string> titles = write_page("p.htm", 300);
  for (const SignalCase& sig : terminating_signals(GetParam().emulated)) {
    SCOPED_TRACE(std::string("SIG") + sig.name);
    write_file(report(), kEarlier);
    Child run = start({"p.htm"}, {.stdout_to = Stdout::DevFull, .stall_stderr = true});
    // It waits until the pipe takes more (poll), or in the write itself.
    ASSERT_TRUE(wait_for([&] { return waiting_in(run.pid, "poll") || waiting_in(run.pid, "pipe"); }))
        << "the run should wait on its standard error";
    kill(run.pid, sig.signal);
    Outcome r = finish(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(report()), kEarlier + section("p.htm", titles));
  }
}

// A signal that comes as the run writes its last message, once the
// section is in: whether it interrupts the write or lands just as the
// write returns, the message goes out whole and once, and the run ends
// with the status it had earned.
TEST_P(Commit, SignalDuringTheLastMessageStillLetsItOutOnce) {
  std::vector<std::string> titles = write_page("p.htm", 300);
  for (const char* inject : {"error=EINTR:signal=SIGTERM", "signal=SIGTERM"}) {
    SCOPED_TRACE(inject);
    write_file(report(), kEarlier);
    Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevFull,
                                .strace = {"-P", (root_ / "stderr").string(), "-e", "trace=write", "-e",
                                           std::string("inject=write:") + inject + ":when=1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "threadlist: standard output: No space left on device\n");
    EXPECT_EQ(read_file(report()), kEarlier + section("p.htm", titles));
  }
}

// A signal as out.txt closes, once the section is in: the run finishes
// closing, and ends as completed.
TEST_P(Commit, SignalAsTheReportClosesEndsTheRunAsCompleted) {
  std::vector<std::string> titles = write_page("p.htm", 3000);
  for (const SignalCase& sig : terminating_signals(GetParam().emulated)) {
    SCOPED_TRACE(std::string("SIG") + sig.name);
    write_file(report(), kEarlier);
    Child run = start({"p.htm"}, {.stdout_to = Stdout::DevNull,
                                  .strace = {"-P", in_work("out.txt"), "-e", "trace=close", "-e",
                                             "inject=close:signal=SIGSTOP:when=1"}});
    pid_t tool = stopped_tool(run);
    signal_tool(tool, sig.signal);
    signal_tool(tool, SIGCONT);
    Outcome r = finish(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(report()), kEarlier + section("p.htm", titles));
  }
}

// Runs that share out.txt take turns: while one copies its section in,
// another waits for it. So a run that is interrupted in its copy cuts back
// its own bytes only, never the section of a run that finished meanwhile.
TEST_P(Commit, LockHoldsOffOtherRunsUntilTheCopyIsSettled) {
  for (const SizeCase& size : kSizes) {
    SCOPED_TRACE(size.name);
    write_page("a.htm", size.titles);
    std::vector<std::string> b_titles = write_page("b.htm", 100);
    write_file(report(), kEarlier);
    Child a = start({"a.htm"}, {.stdout_to = Stdout::DevNull, .strace = stop_at_write(1)}, "a");
    pid_t a_tool = stopped_tool(a, "a");
    Child b = start({"b.htm"}, {.stdout_to = Stdout::DevNull}, "b");
    int b_status = 0;
    bool b_ended = false;
    EXPECT_TRUE(wait_for([&] {
      b_ended = waitpid(b.pid, &b_status, WNOHANG) == b.pid;
      return b_ended || waiting_in(b.pid, "lock");
    }));
    EXPECT_FALSE(b_ended) << "the second run went on while the first one copied";
    signal_tool(a_tool, SIGTERM);
    signal_tool(a_tool, SIGCONT);
    EXPECT_EQ(finish(a).status, 128 + SIGTERM);
    if (!b_ended) waitpid(b.pid, &b_status, 0);
    EXPECT_EQ(status_of(b_status), 0);
    EXPECT_EQ(read_file(report()), kEarlier + section("b.htm", b_titles));
  }
}

// A run that waited for the lock takes out.txt's length only once it has
// the lock: the section of the run that held it went in meanwhile, and a
// signal during this run's copy must cut out.txt back to the end of that
// section, not to the length it had when this run began to wait.
TEST_P(Commit, RunThatWaitedForTheLockCutsBackOnlyItsOwnBytes) {
  std::vector<std::string> a_titles = write_page("a.htm", 100);
  write_page("b.htm", 3000);
  write_file(report(), kEarlier);
  // The first run stops once it holds the lock, before it writes.
  Child a = start(
      {"a.htm"},
      {.stdout_to = Stdout::DevNull,
       .strace = {"-P", in_work("out.txt"), "-e", "trace=flock", "-e", "inject=flock:signal=SIGSTOP:when=1"}},
      "a");
  pid_t a_tool = stopped_tool(a, "a");
  Child b = start({"b.htm"}, {.stdout_to = Stdout::DevNull, .strace = stop_at_write(1)}, "b");
  pid_t b_tool = tool_pid(b);
  EXPECT_TRUE(wait_for([&] { return waiting_in(b_tool, "lock"); }))
      << "the second run should wait for the lock";
  signal_tool(a_tool, SIGCONT);
  EXPECT_EQ(finish(a).status, 0);
  pid_t b_copying = stopped_tool(b, "b");
  signal_tool(b_copying, SIGTERM);
  signal_tool(b_copying, SIGCONT);
  EXPECT_EQ(finish(b).status, 128 + SIGTERM);
  EXPECT_EQ(read_file(report()), kEarlier + section("a.htm", a_titles));
}

// On a file system without locks (flock fails with ENOLCK, as on some
// network file systems) runs cannot take turns, so bytes past a run's
// starting length may be another run's: a run never cuts out.txt back
// there. A failed copy says so and leaves what went in; a signal during
// the copy waits for the copy to finish, and the run completes.
TEST_P(Commit, WithoutLocksNoRunRemovesAnotherRunsBytes) {
  const std::vector<std::string> no_locks = {"-e", "inject=flock:error=ENOLCK"};
  std::vector<std::string> a_titles = write_page("a.htm", 3000);
  std::vector<std::string> b_titles = write_page("b.htm", 100);

  // The first run's copy fails; the second has appended meanwhile.
  write_file(report(), kEarlier);
  Child a = start({"a.htm"},
                  {.stdout_to = Stdout::DevNull, .strace = stop_at_write(1, ":error=ENOSPC", no_locks)}, "a");
  pid_t a_tool = stopped_tool(a, "a");
  EXPECT_EQ(run({"b.htm"}, {.stdout_to = Stdout::DevNull}).status, 0);
  signal_tool(a_tool, SIGCONT);
  Outcome failed = finish(a);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "threadlist: out.txt: No space left on device\n"
            "threadlist: out.txt: cannot cut back to its earlier length: No locks available\n");
  EXPECT_EQ(read_file(report()), kEarlier + section("b.htm", b_titles));

  // A signal during the copy.
  write_file(report(), kEarlier);
  Child c = start({"a.htm"}, {.stdout_to = Stdout::DevNull, .strace = stop_at_write(1, "", no_locks)}, "c");
  pid_t c_tool = stopped_tool(c, "c");
  signal_tool(c_tool, SIGTERM);
  signal_tool(c_tool, SIGCONT);
  EXPECT_EQ(finish(c).status, 0);
  EXPECT_EQ(read_file(report()), kEarlier + section("a.htm", a_titles));
}

// An append-only out.txt (`chattr +a`, as logs often are) cannot be cut
// back. A signal during the copy waits for it, and the run completes; a
// failed copy leaves what went in, and says so.
TEST_P(Commit, AppendOnlyReportIsNeverLeftWithAnUnreportedPart) {
  std::vector<std::string> titles = write_page("p.htm", 40000);
  write_file(report(), kEarlier);
  if (std::system(("chattr +a " + in_work("out.txt") + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system or user cannot make a file append-only";
  struct Undo {
    std::string path;
    ~Undo() { (void)!std::system(("chattr -a " + path).c_str()); }
  } undo{in_work("out.txt")};

  Child interrupted = start({"p.htm"}, {.stdout_to = Stdout::DevNull, .strace = stop_at_write(1)});
  pid_t tool = stopped_tool(interrupted);
  signal_tool(tool, SIGINT);
  signal_tool(tool, SIGCONT);
  Outcome r = finish(interrupted);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(report()), kEarlier + section("p.htm", titles));

  // The spooled section goes in over more than one write; the second
  // fails.
  std::string before = read_file(report());
  Child failing =
      start({"p.htm"}, {.stdout_to = Stdout::DevNull, .strace = stop_at_write(2, ":error=ENOSPC")});
  signal_tool(stopped_tool(failing), SIGCONT);
  Outcome f = finish(failing);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "threadlist: out.txt: No space left on device\n"
            "threadlist: out.txt: cannot cut back to its earlier length: Operation not permitted\n");
  std::string after = read_file(report());
  std::string whole = before + section("p.htm", titles);
  EXPECT_GT(after.size(), before.size());
  EXPECT_LT(after.size(), whole.size());
  EXPECT_EQ(after, whole.substr(0, after.size()));
}

// Where the current folder takes no new files but out.txt is writable, a
// section too big for memory spools in the temporary folder instead; if
// that fails too, the message names the folder that failed, and out.txt
// stays as it was.
TEST_P(Commit, SpoolFallsBackToTheTemporaryFolder) {
  std::vector<std::string> titles = write_page("p.htm", 40000);
  fs::path tmp = root_ / "tmp";
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char* name;
    std::string tmpdir;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"TemporaryFolderTakesIt", tmp.string(), 0, ""},
      {"NeitherTakesIt", (root_ / "missing").string(), 1,
       "threadlist: " + (root_ / "missing").string() + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(report(), kEarlier);
    fs::permissions(report(), fs::perms::all);
    // As root, the run is nobody's, who may write out.txt but not the
    // folder; otherwise the folder takes no new files for a while.
    bool root = geteuid() == 0;
    if (!root) fs::permissions(work_, fs::perms::owner_write, fs::perm_options::remove);
    Outcome r =
        run({"p.htm"}, {.stdout_to = Stdout::DevNull, .as_nobody = root, .env = {"TMPDIR=" + c.tmpdir}});
    if (!root) fs::permissions(work_, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(report()), kEarlier + (c.status == 0 ? section("p.htm", titles) : ""));
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

// Where unnamed files cannot be made (O_TMPFILE refused), the spool gets a
// name that is removed at once; a signal between the two must not leave
// it behind. The signal arrives just as the named spool has been created.
TEST_P(Commit, SignalNeverLeavesANamedSpoolBehind) {
  if (GetParam().emulated) GTEST_SKIP() << "qemu-user installs no seccomp filter for the program it runs";
  write_page("p.htm", 40000);
  // Which open creates the named spool: a first run, traced, tells.
  std::string log = (root_ / "opens.log").string();
  Outcome traced =
      run({"p.htm"},
          {.stdout_to = Stdout::DevNull, .strace = {"-o", log, "-e", "trace=openat"}, .no_tmpfile = true});
  ASSERT_EQ(traced.status, 0) << traced.err;
  expect_no_file_left_behind();
  std::ifstream opens(log);
  int n = 0, spool_open = 0;
  for (std::string line; std::getline(opens, line);) {
    if (line.rfind("openat(", 0) != 0) continue;
    ++n;
    if (line.find(".threadlist-spool-") != std::string::npos) spool_open = n;
  }
  ASSERT_GT(spool_open, 0) << "the run made no named spool";
  fs::remove(report());
  Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull,
                              .strace = {"-e", "trace=openat", "-e",
                                         "inject=openat:signal=SIGTERM:when=" + std::to_string(spool_open)},
                              .no_tmpfile = true});
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(read_file(report()), "");
  expect_no_file_left_behind();
}

INSTANTIATE_TEST_SUITE_P(Launchers, Commit, testing::ValuesIn(launchers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
