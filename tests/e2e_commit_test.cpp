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

#include <map>
#include <optional>

namespace e2e {
namespace {

// The signals that end a process by default and that shells, schedulers
// and users send: Ctrl-C, kill, a hangup, Ctrl-\, timers and CPU limits,
// a power failure, and the user's own; and the rest whose default ends a
// process, sent here by kill: those a processor fault raises, SIGIO, and
// SIGSTKFLT or SIGEMT where the architecture has them.
struct SignalCase {
  const char* name;
  int signal;
};

// qemu-user keeps the highest real-time signal for itself, so a program
// under it never receives that one; and a SIGSEGV, SIGFPE or SIGILL that
// kill sends during the copy or as out.txt closes ends qemu-user itself
// (of SIGSEGV) instead of reaching the program's handler.
std::vector<SignalCase> terminating_signals(const Launcher& launcher) {
  static const std::vector<SignalCase> all = {
      {"INT", SIGINT},   {"TERM", SIGTERM}, {"HUP", SIGHUP},   {"QUIT", SIGQUIT},     {"ABRT", SIGABRT},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
      {"XCPU", SIGXCPU}, {"SYS", SIGSYS},   {"BUS", SIGBUS},   {"SEGV", SIGSEGV},     {"FPE", SIGFPE},
      {"ILL", SIGILL},   {"TRAP", SIGTRAP},
  // Not every system has these: macOS has no power failure signal and no
  // real-time signals, and ignores SIGIO by default.
#ifdef SIGPWR
      {"PWR", SIGPWR},
#endif
#ifdef SIGRTMIN
      {"IO", SIGIO},     {"RTMIN", SIGRTMIN}, {"RTMAX", SIGRTMAX},
#endif
#ifdef __linux__
      // The two that glibc keeps for its threads and will not let a program
      // handle or block; by default they end a process all the same. Only
      // Linux's own calls reach them, so a build without those leaves them
      // out here, and says so.
      {"CANCEL", 32},    {"SETXID", 33},
#endif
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
    bool qemu_takes_it = s.name == std::string_view("RTMAX") || s.signal == SIGSEGV || s.signal == SIGFPE ||
                         s.signal == SIGILL;
    // A sanitized build's runtime handles these faults itself, and the
    // tool leaves a signal that something else handles to it.
    bool sanitizer_takes_it = kSanitized && (s.signal == SIGSEGV || s.signal == SIGFPE || s.signal == SIGBUS);
    bool out_of_reach = !kCatchesTheLibrarysSignals &&
                        (s.name == std::string_view("CANCEL") || s.name == std::string_view("SETXID"));
    bool renumbered = launcher.signals_renumbered && s.signal >= 32;
    if (!(launcher.emulated && qemu_takes_it) && !sanitizer_takes_it && !out_of_reach && !renumbered)
      kept.push_back(s);
  }
  return kept;
}

// A section that stays in memory until it goes into out.txt in one write
// (under 64 KiB), and one that spills into a spool and goes in over
// several copies (over 1 MiB).
constexpr int kInMemory = 1500;
constexpr int kSpooled = 40000;
// A section that stays in memory and goes in as two writes (some 100 KB).
constexpr int kInMemoryTwoBlocks = 3000;

// What out.txt holds after a run: what it held before, and then none of
// the run's section, all of it, or a part of it (the start, cut short).
enum class Left { kNothing, kWhole, kPart };

// Where a run is caught, and how.
enum class How {
  kStoppedAtCall,    // strace stops it at a system call; the test signals it, then lets it go on
  kSignalledAtCall,  // strace sends the signal itself, as the call returns or fails
  kWaitingOnStderr,  // it waits to write its last message to a full pipe nobody reads
};

// A moment in a run's commit: where the run is caught, what arrives, and
// how the run must end.
struct Moment {
  const char* name;
  std::vector<int> sizes;  // the page's titles, for each page the moment is tried on
  How how;
  // strace's options, but for the log: which calls to trace and what to do
  // to them. The out.txt of the run's folder stands for "OUT".
  std::vector<std::string> strace;
  // The signals that arrive: these, or every terminating one where none
  // is named ({0}: none at all).
  std::vector<int> signals;
  int status;                      // how the run ends; -1 for 128 + the signal that arrived
  std::optional<std::string> err;  // standard error, where the row says
  Left left;
  Stdout stdout_to = Stdout::DevNull;
  bool append_only = false;  // out.txt is made append-only (chattr +a) first
  // A call that the tool makes only where its build copies inside the
  // system (copy_file_range, sendfile): the row is left out elsewhere.
  const char* needs_call = nullptr;
};

const std::string kCutFails =
    "threadlist: out.txt: cannot cut back to its earlier length: Input/output error\n";
const std::string kFullStdout = "threadlist: standard output: No space left on device\n";
const std::string kFullReportAppendOnly =
    "threadlist: out.txt: No space left on device\n"
    "threadlist: out.txt: cannot cut back to its earlier length: Operation not permitted\n";

// strace options that stop the run when its n-th `call` on out.txt has
// returned, and do to that call what `also` says (":error=ENOSPC"); `more`
// tampers with the calls in `traced_too` as well. (strace takes only the
// last trace= it is given.)
std::vector<std::string> stop_at(const std::string& call, int n, const std::string& also = "",
                                 std::vector<std::string> more = {}, const std::string& traced_too = "") {
  std::vector<std::string> opts = {"-P", "OUT", "-e", "trace=" + call + ",flock" + traced_too};
  opts.insert(opts.end(), more.begin(), more.end());
  opts.insert(opts.end(), {"-e", "inject=" + call + also + ":signal=SIGSTOP:when=" + std::to_string(n)});
  return opts;
}

// clang-format off
const Moment kMoments[] = {
    // A signal while the section goes into out.txt: out.txt is cut back to
    // what it held, and the run dies of that signal. A section in memory
    // goes in by writes; a spooled one by copies inside the system (caught
    // as the second begins: a signal stops a copy before it copies), with
    // sendfile where copy_file_range is refused (a spool on another file
    // system), or, where the system refuses both (a sandbox), by reads and
    // writes.
    {"DuringTheCopy", {kInMemory}, How::kStoppedAtCall, stop_at("write", 1),
     {}, -1, "", Left::kNothing},
    {"DuringTheCopyInsideTheSystem", {kSpooled}, How::kStoppedAtCall, stop_at("copy_file_range", 2),
     {}, -1, "", Left::kNothing, Stdout::DevNull, false, "copy_file_range"},
    {"DuringTheCopyInsideTheSystemBySendfile", {kSpooled}, How::kStoppedAtCall,
     stop_at("sendfile", 2, "", {"-e", "inject=copy_file_range:error=EXDEV"}, ",copy_file_range"),
     {SIGINT, SIGTERM}, -1, "", Left::kNothing, Stdout::DevNull, false, "sendfile"},
    {"DuringTheCopyThroughMemory", {kSpooled}, How::kStoppedAtCall,
     stop_at("write", 1, "", {"-e", "inject=copy_file_range,sendfile:error=ENOSYS"}, ",copy_file_range,sendfile"),
     {}, -1, "", Left::kNothing},
    // A copy inside the system that fails midway on a full disk: the plain
    // copy goes on from there, fails too, out.txt is cut back, and the
    // message names it.
    {"CopyInsideTheSystemFailsMidway", {kSpooled}, How::kStoppedAtCall,
     stop_at("write", 1, ":error=ENOSPC", {"-e", "inject=copy_file_range:error=ENOSPC:when=2"}, ",copy_file_range"),
     {0}, 1, "threadlist: out.txt: No space left on device\n", Left::kNothing, Stdout::DevNull, false,
     "copy_file_range"},
    // A signal during the copy where the cut itself fails (an I/O error):
    // out.txt keeps what went in, and the run says so before it dies.
    {"DuringTheCopyWhoseCutFails", {kInMemory}, How::kStoppedAtCall,
     stop_at("write", 1, "", {"-e", "inject=ftruncate:error=EIO"}, ",ftruncate"),
     {SIGTERM}, -1, kCutFails, Left::kWhole},
    // ... for a reason the system has no text for (a FUSE file system may
    // return any number): the line still ends with one, the number.
    {"DuringTheCopyWhoseCutFailsWithAnUnknownError", {kInMemory}, How::kStoppedAtCall,
     stop_at("write", 1, "", {"-e", "inject=ftruncate:error=200"}, ",ftruncate"),
     {SIGTERM}, -1, "threadlist: out.txt: cannot cut back to its earlier length: error 200\n", Left::kWhole},
    // A signal as out.txt closes, once the section is in: the run finishes
    // closing, and ends as completed.
    {"AsTheReportCloses", {kInMemory}, How::kStoppedAtCall, stop_at("close", 1),
     {}, 0, "", Left::kWhole},
    // On a file system without locks (flock fails with ENOLCK), bytes past
    // the run's starting length may be another run's: a signal during the
    // copy waits for the copy to finish, and the run completes.
    {"DuringTheCopyWithoutLocks", {kInMemory}, How::kStoppedAtCall,
     stop_at("write", 1, "", {"-e", "inject=flock:error=ENOLCK"}),
     {SIGTERM}, 0, "", Left::kWhole},
    // An append-only out.txt (chattr +a, as logs often are) cannot be cut
    // back either: a signal during the copy waits for it, and the run
    // completes; a failed write leaves what went in, and says so.
    {"DuringTheCopyToAnAppendOnlyReport", {kSpooled}, How::kStoppedAtCall, stop_at("write", 1),
     {SIGINT}, 0, "", Left::kWhole, Stdout::DevNull, true},
    {"FailedWriteToAnAppendOnlyReport", {kSpooled}, How::kStoppedAtCall, stop_at("write", 2, ":error=ENOSPC"),
     {0}, 1, kFullReportAppendOnly, Left::kPart, Stdout::DevNull, true},
    // Once the section is in, while the run waits to write its last message
    // (standard output was full) to a standard error that nobody reads
    // (`2>fifo`): the run ends at once, as completed, with the status it
    // had earned.
    {"WhileTheLastMessageWaits", {300}, How::kWaitingOnStderr, {},
     {}, 1, std::nullopt, Left::kWhole, Stdout::DevFull},
    // A signal as the run writes its last message, whether it interrupts
    // the write or lands just as the write returns: the message goes out
    // whole and once.
    {"InterruptingTheLastMessage", {300}, How::kSignalledAtCall,
     {"-P", "ERR", "-e", "trace=write", "-e", "inject=write:error=EINTR:signal=SIGTERM:when=1"},
     {SIGTERM}, 1, kFullStdout, Left::kWhole, Stdout::DevFull},
    {"AsTheLastMessageIsWritten", {300}, How::kSignalledAtCall,
     {"-P", "ERR", "-e", "trace=write", "-e", "inject=write:signal=SIGTERM:when=1"},
     {SIGTERM}, 1, kFullStdout, Left::kWhole, Stdout::DevFull},
};
// clang-format on

// Whether the tool's build makes `call` to copy a spool into out.txt.
bool makes_call(const std::string& call) {
  return call == "copy_file_range" ? kCopiesByCopyFileRange : call == "sendfile" ? kCopiesBySendfile : true;
}

class Commit : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (on_windows())
      GTEST_SKIP() << "not on Windows: strace and POSIX signals (the console events are "
                      "played by tests/windows/console_events.cpp)";
  }

  std::string in_work(const std::string& name) const { return (work_ / name).string(); }

  // strace options with the places a moment names filled in.
  std::vector<std::string> strace_for(std::vector<std::string> opts) const {
    for (std::string& o : opts) {
      if (o == "OUT") o = in_work("out.txt");
      if (o == "ERR") o = stderr_path().string();
    }
    return opts;
  }

  // Stops a run at the call its strace options name.
  Child stop_run(const std::vector<std::string>& args, const std::vector<std::string>& strace,
                 const std::string& tag = "") {
    return start(args, {.stdout_to = Stdout::DevNull, .strace = strace_for(strace)}, tag);
  }

  // Sends a run that strace stopped the signal `sig` (none for 0), after
  // while_stopped has looked at the stopped run, lets it go on, and waits
  // for its end.
  Outcome interrupt(Child& run, int sig, const std::string& tag = "",
                    const std::function<void()>& while_stopped = {}) {
    pid_t tool = stopped_tool(run, tag);
    if (while_stopped) while_stopped();
    if (sig != 0) signal_tool(tool, sig);
    signal_tool(tool, SIGCONT);
    return finish(run);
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

  // Runs one moment with one signal.
  void run_moment(const Moment& m, int sig, const std::string& whole) {
    Child run = start({"p.htm"}, {.stdout_to = m.stdout_to,
                                  .stall_stderr = m.how == How::kWaitingOnStderr,
                                  .strace = strace_for(m.strace)});
    Outcome r;
    if (m.how == How::kStoppedAtCall) {
      // Every such moment stops the run once its section has begun to go in.
      r = interrupt(run, sig, "", [&] {
        EXPECT_GT(fs::file_size(report()), kEarlier.size()) << "the copy should have begun";
      });
    } else if (m.how == How::kWaitingOnStderr) {
      // It waits until the pipe takes more (poll), or in the write itself.
      std::string wrong;
      const bool waiting = wait_for([&] {
        if (waiting_in(run.pid, "poll") || waiting_in(run.pid, "pipe")) return true;
        wrong = trouble(run);
        return !wrong.empty();
      });
      if (!waiting || !wrong.empty())
        give_up_on(run, wrong.empty() ? "the run should wait on its standard error"
                                      : wrong + " instead of waiting on its standard error");
      else
        kill(run.pid, sig);
      r = finish(run);
    } else {
      r = finish(run);
    }
    EXPECT_EQ(r.status, m.status >= 0 ? m.status : 128 + sig);
    if (m.err) {
      EXPECT_SAME_TEXT(r.err, tool_text(*m.err));
    }
    const std::string after = read_file(report());
    switch (m.left) {
      case Left::kNothing:
        EXPECT_SAME_TEXT(after, kEarlier);
        break;
      case Left::kWhole:
        EXPECT_SAME_TEXT(after, whole);
        break;
      case Left::kPart:
        EXPECT_GT(after.size(), kEarlier.size());
        EXPECT_LT(after.size(), whole.size());
        EXPECT_SAME_TEXT(after, whole.substr(0, after.size()));
        break;
    }
    expect_no_file_left_behind();
  }
};

// Each moment of a run's commit, with each signal that may arrive there:
// the run ends as its row says, and out.txt holds what the status says.
TEST_P(Commit, EveryMomentEndsAsItsRowSays) {
#ifdef __linux__
  if (!kCatchesTheLibrarysSignals) leave_out("signals 32 and 33", std::string(kPlainBuild) + "rt_sigaction)");
#endif
  if (GetParam().signals_renumbered)
    leave_out("signals from 32 up", "the tool runs under qemu-user and the test natively, and qemu-user "
                                    "numbers those signals its own way");
  for (const Moment& m : kMoments) {
    if (!m.strace.empty() && !without_strace().empty()) {
      leave_out(m.name, without_strace());
      continue;
    }
    if (m.needs_call != nullptr && !makes_call(m.needs_call)) {
      leave_out(m.name, std::string(kPlainBuild) + m.needs_call + ")");
      continue;
    }
    if (m.how == How::kWaitingOnStderr && !without_wchan().empty()) {
      leave_out(m.name, without_wchan());
      continue;
    }
    std::vector<int> signals = m.signals;
    if (signals.empty())
      for (const SignalCase& s : terminating_signals(GetParam())) signals.push_back(s.signal);
    for (int titles : m.sizes) {
      SCOPED_TRACE(std::string(m.name) + ", " + std::to_string(titles) + " titles");
      const std::string whole = kEarlier + section("p.htm", write_page("p.htm", titles));
      for (int sig : signals) {
        SCOPED_TRACE(sig);
        write_file(report(), kEarlier);
        struct Undo {
          std::string path;
          ~Undo() {
            if (!path.empty()) (void)!std::system(("chattr -a " + path + " 2>/dev/null").c_str());
          }
        } undo;
        if (m.append_only) {
          if (std::system(("chattr +a " + in_work("out.txt") + " 2>/dev/null").c_str()) != 0) {
            leave_out(m.name, "chattr cannot make a file append-only in " + work_.string() +
                                  " (its file system, or not root)");
            break;
          }
          undo.path = in_work("out.txt");
        }
        run_moment(m, sig, whole);
        // A run that had to be ended hangs or loops the same way with
        // every signal: one is enough to say so.
        if (gave_up_) return;
      }
    }
  }
}

// Runs that share out.txt take turns: while one copies its section in,
// another waits for it. So a run that is interrupted in its copy cuts back
// its own bytes only, never the section of a run that finished meanwhile.
TEST_P(Commit, LockHoldsOffOtherRunsUntilTheCopyIsSettled) {
  SKIP_WITHOUT(without_strace());
  SKIP_WITHOUT(without_wchan());
  struct Copy {
    int size;
    const char* call;  // the call that copies it in
  };
  // Where the system does not copy inside itself, a spool goes in by
  // writes too.
  for (Copy copy : {Copy{kInMemory, "write"}, Copy{kSpooled, kCopiesByCopyFileRange ? "copy_file_range" : "write"}}) {
    SCOPED_TRACE(copy.size);
    write_page("a.htm", copy.size);
    std::vector<std::string> b_titles = write_page("b.htm", 100);
    write_file(report(), kEarlier);
    Child a = stop_run({"a.htm"}, stop_at(copy.call, 1), "a");
    ASSERT_GT(stopped_tool(a, "a"), 0);
    Child b = start({"b.htm"}, {.stdout_to = Stdout::DevNull}, "b");
    int b_status = 0;
    bool b_ended = false;
    EXPECT_TRUE(wait_on(b, [&] {
      b_ended = waitpid(b.pid, &b_status, WNOHANG) == b.pid;
      return b_ended || waiting_in(b.pid, "lock");
    }));
    EXPECT_FALSE(b_ended) << "the second run went on while the first one copied";
    EXPECT_EQ(interrupt(a, SIGTERM, "a").status, 128 + SIGTERM);
    EXPECT_EQ(b_ended ? status_of(b_status) : finish(b).status, 0);
    EXPECT_FILE_HOLDS(report(), kEarlier + section("b.htm", b_titles));
    if (gave_up_) return;
  }
}

// A run that waited for the lock takes out.txt's length only once it has
// the lock: the section of the run that held it went in meanwhile, and a
// signal during this run's copy must cut out.txt back to the end of that
// section, not to the length it had when this run began to wait.
TEST_P(Commit, RunThatWaitedForTheLockCutsBackOnlyItsOwnBytes) {
  SKIP_WITHOUT(without_strace());
  SKIP_WITHOUT(without_wchan());
  std::vector<std::string> a_titles = write_page("a.htm", 100);
  write_page("b.htm", kInMemory);
  write_file(report(), kEarlier);
  // The first run stops once it holds the lock, before it writes.
  Child a = stop_run({"a.htm"}, stop_at("flock", 1), "a");
  pid_t a_tool = stopped_tool(a, "a");
  Child b = stop_run({"b.htm"}, stop_at("write", 1), "b");
  EXPECT_TRUE(wait_on(b, [&] { return waiting_in(b.pid, "lock"); }))
      << "the second run should wait for the lock";
  signal_tool(a_tool, SIGCONT);
  EXPECT_EQ(finish(a).status, 0);
  EXPECT_EQ(interrupt(b, SIGTERM, "b").status, 128 + SIGTERM);
  EXPECT_FILE_HOLDS(report(), kEarlier + section("a.htm", a_titles));
}

// A signal while the section goes into out.txt, driven without strace:
// seccomp hands the run's writes to the test, which sends SIGTERM as the
// second one into out.txt begins, once the first has put bytes in. With a
// lock, out.txt is cut back and the run dies of the signal. On a file
// system without locks (flock refused with ENOLCK, as on some NFS mounts),
// bytes past the run's starting length may be another run's, so nothing
// may be cut: the signal waits for the copy, and the run completes. From
// memory (two blocks of 64 KiB) and from a spool, which the system copies
// where it can (1 MiB a call).
TEST_P(Commit, SignalDuringTheCopyCutsBackOnlyUnderALock) {
  if (GetParam().emulated) GTEST_SKIP() << "qemu-user installs no seccomp filter for the program it runs";
  SKIP_WITHOUT(without_user_notifications());
  struct Case {
    const char* name;
    bool locks;
    int status;
    bool whole;  // out.txt has the whole section; else as it was
  };
  const Case cases[] = {
      {"UnderALock", true, 128 + SIGTERM, false},
      {"WithoutLocks", false, 0, true},
  };
  for (const Case& c : cases) {
    for (int titles : {kInMemoryTwoBlocks, kSpooled}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(titles) + " titles");
      const std::string whole = kEarlier + section("p.htm", write_page("p.htm", titles));
      write_file(report(), kEarlier);
      Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull,
                                  .no_locks = !c.locks,
                                  .signal_at_report_write = {SIGTERM, 2}});
      EXPECT_TRUE(r.signal_sent) << "no second write into out.txt began";
      EXPECT_EQ(r.status, c.status);
      EXPECT_SAME_TEXT(r.err, "");
      EXPECT_FILE_HOLDS(report(), c.whole ? whole : kEarlier);
      expect_no_file_left_behind();
      if (gave_up_) return;
    }
  }
}

// Without locks, a run whose copy fails while another run has appended
// meanwhile must not cut back the other run's bytes: it says so, and
// leaves what went in.
TEST_P(Commit, WithoutLocksNoRunRemovesAnotherRunsBytes) {
  SKIP_WITHOUT(without_strace());
  write_page("a.htm", kInMemory);
  std::vector<std::string> b_titles = write_page("b.htm", 100);
  write_file(report(), kEarlier);
  Child a =
      stop_run({"a.htm"}, stop_at("write", 1, ":error=ENOSPC", {"-e", "inject=flock:error=ENOLCK"}), "a");
  ASSERT_GT(stopped_tool(a, "a"), 0);
  EXPECT_EQ(run({"b.htm"}, {.stdout_to = Stdout::DevNull}).status, 0);
  Outcome failed = interrupt(a, 0, "a");
  EXPECT_EQ(failed.status, 1);
  EXPECT_SAME_TEXT(failed.err,
            "threadlist: out.txt: No space left on device\n"
            "threadlist: out.txt: cannot cut back to its earlier length: No locks available\n");
  EXPECT_FILE_HOLDS(report(), kEarlier + section("b.htm", b_titles));
}

// A spooled section goes into out.txt inside the system (copy_file_range),
// without passing through the tool's memory; where the system refuses
// that, by sendfile, which copies between two file systems too: a spool on
// another file system (EXDEV), a kernel before Linux 4.5 or a sandbox that
// does not know the call (ENOSYS, also through a seccomp filter), a file
// system that copies no files so (EINVAL, EOPNOTSUPP), a sandbox that
// forbids it (EPERM). Where the system refuses both, or the copy fails,
// the tool reads the spool back and writes out.txt. The section lands
// whole every way.
TEST_P(Commit, SpoolGoesInInsideTheSystemOrThroughMemory) {
  SKIP_WITHOUT(without_strace());
  std::vector<std::string> titles = write_page("p.htm", kSpooled);
  enum class By { kCopyFileRange, kSendfile, kMemory };
  struct Case {
    const char* name;
    const char* copy_file_range;  // what it fails with, made so by strace
    const char* sendfile;         // likewise
    By by;
    bool seccomp = false;  // copy_file_range refused by a seccomp filter instead
  };
  const Case cases[] = {
      {"InsideTheSystem", nullptr, nullptr, By::kCopyFileRange},
      {"OtherFileSystem", "EXDEV", nullptr, By::kSendfile},
      {"NoSuchCall", "ENOSYS", nullptr, By::kSendfile},
      {"NotForTheseFiles", "EINVAL", nullptr, By::kSendfile},
      {"NotSupported", "EOPNOTSUPP", nullptr, By::kSendfile},
      {"Forbidden", "EPERM", nullptr, By::kSendfile},
      {"SandboxDoesNotKnowIt", nullptr, nullptr, By::kSendfile, true},
      {"SandboxKnowsNeither", "ENOSYS", "ENOSYS", By::kMemory},
      {"CopyFails", "EIO", nullptr, By::kMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seccomp && GetParam().emulated) {
      std::printf("left out: %s: qemu-user installs no seccomp filter for the program it runs\n", c.name);
      continue;
    }
    if ((c.by == By::kCopyFileRange && !kCopiesByCopyFileRange) || (c.by == By::kSendfile && !kCopiesBySendfile)) {
      leave_out(c.name, std::string(kPlainBuild) + (c.by == By::kSendfile ? "sendfile)" : "copy_file_range)"));
      continue;
    }
    write_file(report(), kEarlier);
    std::string log = (root_ / "copies.log").string();
    std::vector<std::string> trace = {"-y", "-o", log, "-e", "trace=read,copy_file_range,sendfile"};
    for (auto [call, error] :
         {std::pair{"copy_file_range", c.copy_file_range}, std::pair{"sendfile", c.sendfile}})
      if (error != nullptr)
        trace.insert(trace.end(), {"-e", std::string("inject=") + call + ":error=" + error});
    Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull, .strace = trace, .no_copy_range = c.seccomp});
    EXPECT_EQ(r.status, 0);
    EXPECT_SAME_TEXT(r.err, "");
    EXPECT_FILE_HOLDS(report(), kEarlier + section("p.htm", titles));
    // The calls of each kind, and those that copied.
    std::map<std::string, std::pair<int, int>> calls;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      std::string call = line.substr(0, line.find('('));
      calls[call].first += 1;
      calls[call].second += line.find(" = -1 ") == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(calls["copy_file_range"].second > 0, c.by == By::kCopyFileRange);
    EXPECT_EQ(calls["sendfile"].second > 0, c.by == By::kSendfile);
    EXPECT_EQ(call_number(log, "read", "(deleted)") > 0, c.by == By::kMemory) << "reads of the spool";
    if (c.by == By::kMemory) {
      EXPECT_EQ(calls["copy_file_range"].first, kCopiesByCopyFileRange ? 1 : 0) << "a failed copy is asked for again";
    }
  }
}

// A run whose section spools takes each way that only some systems have
// where its build found it, and the plain POSIX way otherwise (macOS, the
// BSDs, and a Linux build with THREADLIST_PLAIN_POSIX): a spool without a
// name from the start, the copy inside the system (copy_file_range; then
// sendfile, as it is refused here), a look at out.txt's attributes, and
// handlers for the signals that glibc keeps for its threads.
TEST_P(Commit, TakesTheWaysItsBuildFound) {
  if (GetParam().emulated) GTEST_SKIP() << "qemu-user makes a program's signal calls itself";
  SKIP_WITHOUT(without_strace());
  std::vector<std::string> titles = write_page("p.htm", kSpooled);
  write_file(report(), kEarlier);
  const std::string log = (root_ / "ways.log").string();
  Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull,
                              .strace = {"-o", log, "-e",
                                         "trace=?open,openat,copy_file_range,sendfile,ioctl,rt_sigaction",
                                         "-e", "inject=copy_file_range:error=EXDEV"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_FILE_HOLDS(report(), kEarlier + section("p.htm", titles));
  struct Way {
    const char* name;
    std::vector<std::string> calls;  // any of them
    const char* holding;             // in the call's line
    bool taken;                      // as the build found the system
  };
  // glibc opens files by openat, musl by open where the architecture has it.
  const Way ways[] = {
      {"a spool without a name from the start", {"openat", "open"}, "O_TMPFILE", kMakesNamelessFiles},
      {"the copy inside the system", {"copy_file_range"}, "", kCopiesByCopyFileRange},
      {"the copy between file systems", {"sendfile"}, "", kCopiesBySendfile},
      {"out.txt's attributes", {"ioctl"}, "FS_IOC_GETFLAGS", kReadsFileAttributes},
      {"the C library's own signals", {"rt_sigaction"}, "rt_sigaction(SIGRTMIN,", kCatchesTheLibrarysSignals},
  };
  for (const Way& w : ways) {
    bool made = false;
    for (const std::string& call : w.calls) made = made || call_number(log, call, w.holding) > 0;
    EXPECT_EQ(made, w.taken) << w.name;
    // A build asked for the plain ways takes none of these, whatever the
    // system has, and its configure step must have found so.
    if (kAskedForPlainWays) {
      EXPECT_FALSE(made || w.taken) << w.name;
    }
  }
}

// Where the current folder takes no new files but out.txt is writable, a
// section that outgrows its window spools in the temporary folder instead;
// if that fails too, a section up to 1 MiB stays in memory, and a bigger
// one fails: the message names the folder that failed, and out.txt stays
// as it was.
TEST_P(Commit, SpoolFallsBackToTheTemporaryFolder) {
  std::vector<std::string> titles = write_page("p.htm", kSpooled);
  std::vector<std::string> fits_memory = write_page("q.htm", 20000);
  fs::path tmp = root_ / "tmp";
  fs::create_directory(tmp);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  struct Case {
    const char* name;
    std::string tmpdir;
    int status;
    std::string err;
    std::string page = "p.htm";
  };
  // A temporary folder on another file system than out.txt's (tmpfs, as
  // /tmp often is): the system refuses to copy from a spool there into
  // out.txt (EXDEV), and the tool reads it back.
  struct stat shm, work;
  const bool other_file_system = stat("/dev/shm", &shm) == 0 && stat(work_.c_str(), &work) == 0 &&
                                 shm.st_dev != work.st_dev && (shm.st_mode & S_IWOTH) != 0;
  const Case cases[] = {
      {"TemporaryFolderTakesIt", tmp.string(), 0, ""},
      {"TemporaryFolderOnAnotherFileSystemTakesIt", other_file_system ? "/dev/shm" : "", 0, ""},
      {"NeitherTakesIt", (root_ / "missing").string(), 1,
       "threadlist: " + (root_ / "missing").string() + ": the section's spool in this folder: No such file or directory\n"},
      {"NeitherTakesOneThatFitsMemory", (root_ / "missing").string(), 0, "", "q.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tmpdir.empty()) {
      std::printf("left out: %s: /dev/shm is not a folder for all on another file system here\n", c.name);
      continue;
    }
    write_file(report(), kEarlier);
    fs::permissions(report(), fs::perms::all);
    // As root, the run is nobody's, who may write out.txt but not the
    // folder; otherwise the folder takes no new files for a while.
    bool root = geteuid() == 0;
    if (!root) fs::permissions(work_, fs::perms::owner_write, fs::perm_options::remove);
    Outcome r =
        run({c.page}, {.stdout_to = Stdout::DevNull, .as_nobody = root, .env = {"TMPDIR=" + c.tmpdir}});
    if (!root) fs::permissions(work_, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r.status, c.status);
    EXPECT_SAME_TEXT(r.err, c.err);
    EXPECT_FILE_HOLDS(report(),
                      kEarlier + (c.status == 0 ? section(c.page, c.page == "p.htm" ? titles : fits_memory) : ""));
    EXPECT_TRUE(fs::is_empty(tmp));
    if (gave_up_) return;
  }
}

// A spool that fails as its section is read back into out.txt: out.txt
// stays as it was, and the message names the spool's folder, as for any
// other failure of the spool, not out.txt. Its read fails (EIO) where the
// system does not copy between files, or after a copy inside the system
// failed midway, where the plain copy goes on; or it has lost its bytes
// meanwhile (cut short by another program, through /proc/PID/fd, once the
// run holds out.txt's lock).
TEST_P(Commit, SpoolThatFailsOnItsReadBackIsNamed) {
  SKIP_WITHOUT(without_strace());
  std::vector<std::string> titles = write_page("p.htm", kSpooled);
  const std::string failed =
      tool_text("threadlist: " + work_.string() + ": the section's spool in this folder: Input/output error\n");
  struct ReadFails {
    const char* name;
    std::string copy_fails;  // what becomes of the copies inside the system
  };
  for (const ReadFails& c :
       {ReadFails{"WhereTheSystemDoesNotCopy", "inject=copy_file_range,sendfile:error=ENOSYS"},
        ReadFails{"AfterACopyFailedMidway", "inject=copy_file_range:error=EIO:when=2"}}) {
    SCOPED_TRACE(c.name);
    if (GetParam().emulated) {
      // qemu-user's own reads as it starts vary in number from run to run,
      // so that no read of the tool's can be picked by its number.
      std::printf("left out: a failing read, under emulation\n");
      break;
    }
    // Which read takes the section back from the spool, a file without a
    // name (strace -y shows it deleted): a first run, traced, tells, and
    // the plain copy carries the section whole there.
    write_file(report(), kEarlier);
    std::string log = (root_ / "reads.log").string();
    const std::vector<std::string> trace = {"-e", "trace=read,copy_file_range,sendfile", "-e", c.copy_fails};
    std::vector<std::string> traced_options = {"-y", "-o", log};
    traced_options.insert(traced_options.end(), trace.begin(), trace.end());
    Outcome traced = run({"p.htm"}, {.stdout_to = Stdout::DevNull, .strace = traced_options});
    ASSERT_EQ(traced.status, 0) << same_text::excerpt(traced.err);
    EXPECT_FILE_HOLDS(report(), kEarlier + section("p.htm", titles));
    const int read_back = call_number(log, "read", "(deleted)");
    ASSERT_GT(read_back, 0) << "the run read nothing back from a spool";
    write_file(report(), kEarlier);
    std::vector<std::string> failing = trace;
    failing.insert(failing.end(), {"-e", "inject=read:error=EIO:when=" + std::to_string(read_back)});
    Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull, .strace = failing});
    EXPECT_EQ(r.status, 1);
    EXPECT_SAME_TEXT(r.err, failed);
    EXPECT_FILE_HOLDS(report(), kEarlier);
  }
  {
    SCOPED_TRACE("LosesItsBytes");
    write_file(report(), kEarlier);
    Child run = stop_run({"p.htm"}, stop_at("flock", 1));
    pid_t tool = stopped_tool(run);
    ASSERT_GT(tool, 0);
    int cut = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(tool) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec).string().find("(deleted)") == std::string::npos) continue;
      cut += truncate(fd.path().c_str(), 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(cut, 1) << "the run should hold one spool";
    signal_tool(tool, SIGCONT);
    Outcome r = finish(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_SAME_TEXT(r.err, failed);
    EXPECT_FILE_HOLDS(report(), kEarlier);
  }
  expect_no_file_left_behind();
}

// Where unnamed files cannot be made (O_TMPFILE refused), the spool gets a
// name that is removed at once; a signal between the two must not leave
// it behind. The signal arrives just as the named spool has been created.
TEST_P(Commit, SignalNeverLeavesANamedSpoolBehind) {
  if (GetParam().emulated) GTEST_SKIP() << "qemu-user installs no seccomp filter for the program it runs";
  SKIP_WITHOUT(without_strace());
  SKIP_WITHOUT(without_seccomp());
  write_page("p.htm", kSpooled);
  // Which open creates the named spool: a first run, traced, tells.
  std::string log = (root_ / "opens.log").string();
  Outcome traced =
      run({"p.htm"},
          {.stdout_to = Stdout::DevNull, .strace = {"-o", log, "-e", "trace=?open,openat"}, .no_tmpfile = true});
  ASSERT_EQ(traced.status, 0) << same_text::excerpt(traced.err);
  expect_no_file_left_behind();
  // glibc opens files by openat, musl by open where the architecture has it.
  std::string open_call = "openat";
  int spool_open = call_number(log, open_call, ".threadlist-spool-");
  if (spool_open == 0) spool_open = call_number(log, open_call = "open", ".threadlist-spool-");
  ASSERT_GT(spool_open, 0) << "the run made no named spool";
  fs::remove(report());
  Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull,
                              .strace = {"-e", "trace=" + open_call, "-e",
                                         "inject=" + open_call + ":signal=SIGTERM:when=" + std::to_string(spool_open)},
                              .no_tmpfile = true});
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_FILE_HOLDS(report(), "");
  expect_no_file_left_behind();
}

INSTANTIATE_TEST_SUITE_P(Launchers, Commit, testing::ValuesIn(launchers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
