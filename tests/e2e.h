// Runs the built tool in a fresh folder and compares byte for byte: exit
// status, standard output, standard error and out.txt. One fixture serves
// every way of starting the tool (native, or the Windows build under
// Wine). Each child starts the way a shell starts it: default signal
// actions, nothing blocked.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "default_signals.h"
#include "platform_config.h"
#include "same_text.h"
#include "seccomp.h"
#include "system.h"

namespace e2e {

namespace fs = std::filesystem;

// Built with the sanitizers: their runtime handles some faults itself
// (SIGSEGV, SIGBUS, SIGFPE), and the tool leaves a signal that something
// else handles to it.
#ifdef THREADLIST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The ways of this build's tool that only some systems have, as the build
// found them (cmake/platform-checks.cmake): the tests of each skip, and
// say so, where the build takes the plain POSIX way instead, as it does
// on macOS and the BSDs, and on Linux with THREADLIST_PLAIN_POSIX.
constexpr bool kCopiesByCopyFileRange = THREADLIST_HAVE_COPY_FILE_RANGE;
constexpr bool kCopiesBySendfile = THREADLIST_HAVE_SENDFILE;
constexpr bool kCopiesInsideTheSystem = kCopiesByCopyFileRange || kCopiesBySendfile;
constexpr bool kMakesNamelessFiles = THREADLIST_HAVE_O_TMPFILE;
constexpr bool kReadsFileAttributes = THREADLIST_HAVE_FS_IOC_GETFLAGS;
// Whether the tool catches the signals that the C library keeps for its
// threads (32 and 33 with glibc), which only Linux's own calls reach.
constexpr bool kCatchesTheLibrarysSignals = THREADLIST_HAVE_RAW_SIGNAL_CALLS;
constexpr const char* kPlainBuild = "this build takes the plain POSIX way (THREADLIST_PLAIN_POSIX, or a system without ";
constexpr bool kAskedForPlainWays = THREADLIST_PLAIN_POSIX_BUILD;

// How the tool is started.
struct Launcher {
  std::string name;
  std::vector<std::string> command;  // the tool's path, behind its runner if any
  std::string shown_path;            // the path the usage message must show
  bool windows = false;
  std::vector<std::string> env;  // NAME=value settings the runner needs
  bool emulated = false;         // a cross build's tool under qemu-user
  // The tool's C library's text for EIO, where its words differ (musl).
  std::string io_error = "Input/output error";
  // The tool runs under qemu-user while the test program runs natively:
  // qemu-user gives the program's signals from 32 up other numbers on the
  // machine (and the machine's C library keeps 32 and 33 from qemu-user
  // itself), so a signal of that range that the test sends is not the one
  // the program gets.
  bool signals_renumbered = false;
};
inline void PrintTo(const Launcher& l, std::ostream* os) { *os << l.name; }

// The words of a list set in an environment variable, split at blanks.
inline std::vector<std::string> words_of(const char* variable) {
  std::vector<std::string> words;
  std::istringstream in(std::getenv(variable) != nullptr ? std::getenv(variable) : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The tool these tests start: this build's, or another build of the same
// source for the same system, with the same ways (a static musl build
// made with zig), named by THREADLIST_E2E_TOOL. That one runs under the
// emulator that THREADLIST_E2E_EMULATOR names, if any (the emulator's
// full path and its options), and THREADLIST_E2E_TOOL_LIBC=musl says
// that its error texts are musl's. Run the test program itself then
// (tests/e2e_tests), not through CTest, whose list of tests was made for
// this build's.
inline std::vector<Launcher> launchers() {
  std::vector<Launcher> all;
  if (const char* other = std::getenv("THREADLIST_E2E_TOOL"); other != nullptr && *other != '\0') {
    std::string tool = fs::canonical(other).string();
    std::vector<std::string> command = words_of("THREADLIST_E2E_EMULATOR");
    const bool emulated = !command.empty();
    command.push_back(tool);
    Launcher l{emulated ? "Emulated" : "Native", command, tool, false, {}, emulated};
    l.signals_renumbered = emulated;
    if (const char* libc = std::getenv("THREADLIST_E2E_TOOL_LIBC"); libc != nullptr && libc == std::string("musl"))
      l.io_error = "I/O error";
    all.push_back(l);
    return all;
  }
  std::string native = fs::canonical(THREADLIST_BIN).string();
#ifdef THREADLIST_EMULATOR
  // A cross build's tool, under the emulator, which shows the tool its own
  // path.
  all.push_back({"Emulated", {THREADLIST_EMULATOR, native}, native, false, {}, true});
#else
  all.push_back({"Native", {native}, native, false, {}});
#endif
#ifdef THREADLIST_WINDOWS_EXE
  std::string exe = fs::canonical(THREADLIST_WINDOWS_EXE).string();
  std::string shown = "Z:" + exe;
  for (char& c : shown)
    if (c == '/') c = '\\';
  // Arguments cross from UTF-8 to UTF-16 and back unchanged under a UTF-8
  // locale.
  // Wine runs with the address space laid out the same every time: with
  // the heap placed at random after its loader, about one start in ten
  // thousand finds the page Wine needs for its shared data taken, and
  // Wine gives up with status 1 before the tool runs.
  all.push_back({"Wine",
                 {"/usr/bin/setarch", "x86_64", "-R", THREADLIST_WINE, exe},
                 shown,
                 true,
                 {"WINEDEBUG=-all", "WINEPREFIX=" THREADLIST_WINEPREFIX, "LANG=C.UTF-8"}});
#endif
  return all;
}

// What the harness takes in at most of one run's standard output or
// standard error: ten times the longest echo of these tests (60 000
// entries, 1.6 MB). A run that writes more writes in a loop, and is ended;
// the lower this is, the sooner one that loops over short writes is seen.
constexpr std::uint64_t kMostCaptured = std::uint64_t{16} << 20;

// The bytes of the file at p, up to `most` of them ("" where it cannot be
// read).
inline std::string read_file(const fs::path& p, std::uint64_t most = kMostCaptured) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes;
  char buf[65536];
  while (bytes.size() < most && in.read(buf, static_cast<std::streamsize>(std::min<std::uint64_t>(
                                                    sizeof buf, most - bytes.size()))).gcount() > 0)
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// How long the harness waits for a state or for a run's end before it
// gives up: a third of the time CTest gives a whole test
// (THREADLIST_TEST_TIMEOUT), so that a run that hangs fails its test with
// the harness's word on why, well before CTest ends the test program.
constexpr double kWaitSeconds = THREADLIST_TEST_TIMEOUT / 3.0;

// Where the tool's standard output goes.
enum class Stdout {
  File,             // a file of its own, read after the run
  DevNull,          //
  DevFull,          // every write fails with ENOSPC
  PipeClosedEarly,  // the reader takes 16 bytes and goes away
  PipeHeld,         // a pipe the test reads only when it finishes the run
  Terminal,         // a pseudo-terminal in raw mode
  AppendToReport,   // out.txt itself, opened for appending: `>> out.txt`
  Closed,           // `>&-`
};

struct Outcome {
  int status = -1;  // the exit status, or 128 + the signal that ended the run
  std::string out;
  std::string err;
  bool signal_sent = false;  // signal_at_report_write was sent
};

// How the command line names the tool.
enum class Named {
  FullPath,  // its absolute path, as the launcher has it
  // Its bare name: on Linux found through PATH; on Windows typed in its own
  // folder, which the prompt searches first. Not for an emulated launcher:
  // qemu-user opens the path it is given, and searches no PATH.
  Bare,
  Relative,  // a path from the work folder, up through ".."
};

struct RunOptions {
  Stdout stdout_to = Stdout::File;
  const char* page_fifo = nullptr;       // a FIFO in the work folder that the test writes the page into
  bool close_stdin = false;              // `<&-`
  std::string shell = {};                // run through `bash -c SHELL`, with the tool's command as "$@"
  bool as_nobody = false;                // drop root's rights, which ignore file modes
  bool stall_stderr = false;             // standard error is a pipe already full, drained once the run ends
  std::vector<std::string> env = {};     // more NAME=value settings
  std::vector<std::string> strace = {};  // run under strace with these options, to stop or fail calls
  bool no_tmpfile = false;               // opening with O_TMPFILE fails with EOPNOTSUPP (seccomp)
  bool no_copy_range = false;            // copy_file_range fails with ENOSYS (seccomp)
  Named named = Named::FullPath;         // how the command line names the tool
  double seconds = kWaitSeconds;         // how long the run may take before the test gives up on it
  bool no_locks = false;                 // flock fails with ENOLCK (seccomp), as on some NFS mounts
  // A signal sent as the run's n-th call that writes into out.txt begins,
  // before it takes a byte (seccomp's user notifications, without strace).
  struct {
    int signal = 0;  // none
    int call = 1;
  } signal_at_report_write = {};
};

// Waits until cond() holds, looking every few milliseconds; false if it
// still does not after `seconds`. For states a test waits on, not for
// time to pass: the deadline only bounds a test that fails.
inline bool wait_for(const std::function<bool()>& cond, double seconds = kWaitSeconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(2000);
  }
  return true;
}

// Reads fd until its end.
inline std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

// Appends to `into` what fd gives until its end (a terminal's is EIO);
// false if `seconds` pass first, or `give_up` says so, so that a run that
// never ends its output fails the test instead of hanging it.
inline bool read_to_end_within(int fd, std::string& into, double seconds,
                               const std::function<bool()>& give_up) {
  char buf[65536];
  bool ended = false;
  wait_for(
      [&] {
        struct pollfd p = {fd, POLLIN, 0};
        while (!give_up() && poll(&p, 1, 20) == 1) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            return ended = true;
          }
        }
        return give_up();
      },
      seconds);
  return ended;
}

// Appends to `into` what fd has ready to read, without waiting for more.
inline void read_ready(int fd, std::string& into) {
  struct pollfd p = {fd, POLLIN, 0};
  char buf[4096];
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

// True when the process waits in a kernel function whose name holds
// `what`: "pipe" for a pipe that takes no more ("anon_pipe_write" or
// "pipe_write", as kernels name it), "lock" for a lock that another
// process holds ("locks_lock_inode_wait").
inline bool waiting_in(pid_t pid, const std::string& what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string name;
  std::getline(in, name);
  return name.find(what) != std::string::npos;
}
constexpr uid_t kNobody = 65534;

// Bytes that a run may write in all, its echo, its spool and out.txt
// together: ten times what any page of these tests gives (60 000 entries,
// some 6 MB in all three). One that writes more writes in a loop; the
// lower this is, the sooner one that loops over short writes is seen.
constexpr std::uint64_t kMostWritten = std::uint64_t{64} << 20;

// The bytes that process pid has written so far, by its own count
// (/proc/PID/io), or 0 where that cannot be read.
inline std::uint64_t written_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "wchar:") return value;
  }
  return 0;
}

// What /proc/PID/stat says of process pid: the state of its main thread
// ('R' running, 'S' asleep until something wakes it, ...; 0 where it
// cannot be read), and the processor time it has used so far, in seconds.
struct ProcessStat {
  char state = 0;
  double seconds = 0;
};
inline ProcessStat process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  ProcessStat p;
  std::string field;
  fields >> p.state;
  for (int i = 4; i < 14 && fields >> field; ++i) {
  }
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return {};
  p.seconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return p;
}

// The processor time that process pid has used so far, in seconds
// (/proc/PID/stat), or 0 where that cannot be read.
inline double processor_seconds(pid_t pid) { return process_stat(pid).seconds; }

// Processor time that a run may spend without taking a byte of its page,
// where every page of these tests needs a small part of a second a block
// (emulated or sanitized, too): one that spends more spins in a loop.
constexpr double kMostSpinning = 5;

// How long a run that has taken every byte of its FIFO page may sleep,
// using no processor time, before a test that waits for its output gives
// up on it. What a run writes as it reads its page goes out before it
// waits for more of the page; a run that sleeps there without it will
// not write it until more comes, and the test writes no more before it
// comes. (A run that still works, however slowly, uses processor time.)
constexpr double kMostAsleep = 2;

inline const std::string M = "<a href=\"showthread.php?t=";

inline std::string link_line(int id, const std::string& title) {
  return "<tr><td>" + M + std::to_string(id) + "\" id=\"t" + std::to_string(id) + "\">" + title +
         "</a></td></tr>\r\n";
}

inline std::string section(const std::string& path, const std::vector<std::string>& titles) {
  std::string s = "\r\n*-*-*-*File: " + path + "*-*-*-*\r\n";
  for (std::size_t i = 0; i < titles.size(); ++i)
    s += "#" + std::to_string(i + 1) + ": " + titles[i] + "\r\n";
  return s + "\r\n\r\n";
}

inline std::string echo(const std::vector<std::string>& titles) {
  std::string s;
  for (std::size_t i = 0; i < titles.size(); ++i)
    s += "#" + std::to_string(i + 1) + ": " + titles[i] + "\r\n";
  return s;
}

inline std::vector<std::string> numbered_titles(const std::string& stem, int count) {
  std::vector<std::string> titles;
  for (int i = 1; i <= count; ++i) titles.push_back(stem + " thread number " + std::to_string(i));
  return titles;
}

inline std::string page_of(const std::vector<std::string>& titles) {
  std::string page = "<html>\r\n";
  int id = 1000;
  for (const std::string& t : titles) page += link_line(++id, t);
  return page + "</html>\r\n";
}

// What the system lacks that some tests need, in words for a skipped
// test's message; empty where it has it. Containers, chroots and package
// builders often have no /sys, no terminals, no ptrace, or a file system
// without FIFOs or file attributes.

// strace, which stops and fails a run's system calls: it must be there,
// and may trace only where ptrace is allowed.
inline std::string without_strace() {
  static const std::string lacking = [] {
    std::string out;
    int fds[2];
    if (pipe(fds) != 0) return std::string("no pipe for strace's message");
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      execl("/usr/bin/strace", "strace", "-qq", "-o", "/dev/null", "/bin/true", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out = read_to_end(fds[0]);
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return std::string();
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 127) return std::string("no strace (/usr/bin/strace)");
    return "strace cannot trace a program here (no ptrace?): " + out.substr(0, out.find('\n'));
  }();
  return lacking;
}

// A pseudo-terminal: /dev/ptmx and a devpts mounted on /dev/pts.
inline std::string without_terminal() {
  int controller = -1, terminal = -1;
  if (!test_system::open_terminal(&controller, &terminal, nullptr))
    return std::string("no pseudo-terminal (is devpts mounted on /dev/pts?): ") + std::strerror(errno);
  close(controller);
  close(terminal);
  return "";
}

// /proc/PID/wchan, which says where a process waits in the kernel.
inline std::string without_wchan() {
  return fs::exists("/proc/self/wchan") ? "" : "no /proc/PID/wchan, which says where a run waits";
}

// Makes the FIFO `path`; or says why the file system would not.
inline std::string make_fifo(const fs::path& path) {
  if (mkfifo(path.c_str(), 0600) == 0) return "";
  return "no FIFO in the test's folder (" + path.parent_path().string() + "): " + std::strerror(errno);
}

// Skips the test where the system lacks what it needs, and says what.
#define SKIP_WITHOUT(lack) \
  if (const std::string lacking = (lack); !lacking.empty()) GTEST_SKIP() << lacking

inline const std::string kEarlier = "\r\n*-*-*-*File: old.htm*-*-*-*\r\n#1: Old\r\n\r\n\r\n";

class ToolTest : public testing::TestWithParam<Launcher> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/threadlist-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    work_ = root_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override {
    // A run that a failed test left behind (an ASSERT returned before its
    // finish), or what a run started and left (a pipeline's processes),
    // must not go on, writing, after the test. A group outlives its leader
    // as long as it has a member, so that its number stays this run's.
    for (pid_t pid : started_) {
      kill(-pid, SIGKILL);
      siginfo_t info = {};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;  // reaped
      end_group(pid);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
    if (!left_out_.empty()) {
      std::string all;
      for (const std::string& what : left_out_) all += "\n  " + what;
      // Skipped, though the rest of it ran; it still fails if the rest did.
      GTEST_SKIP() << "part of the test was left out, as this system lacks what it needs:" << all;
    }
  }

  bool on_windows() const { return GetParam().windows; }

  // An expected message in the words of the tool's C library: glibc's
  // "Input/output error" is musl's "I/O error".
  std::string tool_text(std::string text) const {
    static const std::string kGlibcIoError = "Input/output error";
    const std::string& words = GetParam().io_error;
    for (std::size_t at = 0; (at = text.find(kGlibcIoError, at)) != std::string::npos; at += words.size())
      text.replace(at, kGlibcIoError.size(), words);
    return text;
  }

  fs::path report() const { return work_ / "out.txt"; }

  // A started run of the tool: its process and where its output goes.
  struct Child {
    pid_t pid = -1;
    Stdout stdout_to = Stdout::File;
    int reader = -1;     // the parent's end of a pipe or terminal
    int page_fifo = -1;  // the parent's writing end of a FIFO page
    fs::path out_path, err_path;
    int err_reader = -1;            // the parent's end of a stalled standard error
    double seconds = kWaitSeconds;  // how long the run may take
    pid_t supervisor = -1;          // serves the run's writes (signal_at_report_write)
    int supervisor_channel = -1;    // the parent's end of the socket to it,
    int run_channel = -1;           // which the run hands its listener over
  };

  // What is wrong with a run that writes without end, by its own count of
  // the bytes it wrote or by the size of its standard output or standard
  // error where they go to files; empty while it writes as a run may.
  static std::string runaway(const Child& c) {
    if (written_by(c.pid) > kMostWritten)
      return "the run wrote more than " + std::to_string(kMostWritten >> 20) + " MiB: it writes in a loop";
    struct stat st;
    if (c.stdout_to == Stdout::File && stat(c.out_path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > kMostCaptured)
      return too_much("standard output");
    if (c.err_reader < 0 && stat(c.err_path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > kMostCaptured)
      return too_much("standard error");
    return "";
  }
  static std::string too_much(const char* stream) {
    return "the run wrote more than " + std::to_string(kMostCaptured >> 20) + " MiB to " + stream +
           ": it writes in a loop";
  }

  // What is wrong with a run that a test waits on, seen before the wait's
  // deadline: it has ended (looked at, not reaped), or it writes without
  // end. Empty while it runs as a run may.
  static std::string trouble(const Child& c) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == c.pid)
      return info.si_code == CLD_EXITED ? "the run ended with status " + std::to_string(info.si_status)
                                        : "the run died of signal " + std::to_string(info.si_status);
    return runaway(c);
  }

  // Ends a run that went wrong, and says why: the test goes on to its end
  // at once (finish() takes what the run left), and a loop over cases may
  // stop at gave_up_.
  void give_up_on(const Child& c, const std::string& why) {
    ADD_FAILURE() << why;
    gave_up_ = true;
    ended_.push_back(c.pid);
    end_group(c.pid);
  }

  // Ends a run and every process it started (a shell's pipeline, strace),
  // which share its process group.
  static void end_group(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }

  // Waits until cond() holds, as wait_for does, while run c writes no more
  // than a run may: one that writes without end is ended at once, and the
  // wait fails, saying why.
  bool wait_on(const Child& c, const std::function<bool()>& cond, double seconds = kWaitSeconds) {
    std::string wrong;
    const bool held = wait_for(
        [&] {
          if (cond()) return true;
          wrong = runaway(c);
          return !wrong.empty();
        },
        seconds);
    if (!wrong.empty()) give_up_on(c, wrong);
    return held && wrong.empty();
  }

  // Waits, as wait_on does, until cond() holds, where cond() looks for
  // what run c writes as it reads its page: its echo, or part of it.
  // Gives up as soon as that cannot come: when the run has ended, or when
  // it has taken every byte of its FIFO page and has slept for
  // kMostAsleep seconds without using processor time, waiting for more of
  // the page. So a run that finds no entry, or holds its echo back, fails
  // its test within seconds rather than at the deadline.
  bool wait_for_output(const Child& c, const std::function<bool()>& cond, double seconds = kWaitSeconds) {
    std::string wrong;
    ProcessStat last = process_stat(c.pid);
    if (c.page_fifo >= 0 && last.state == 0)
      leave_out("seeing soon that a run's output will not come",
                "no /proc/PID/stat, which says whether a run sleeps and how much processor time it used; "
                "such a run fails at the deadline instead");
    auto asleep_since = std::chrono::steady_clock::now();
    const auto most_asleep = std::chrono::duration<double>(kMostAsleep);
    const bool held = wait_for(
        [&] {
          // Looked at before cond(): what a run wrote before it slept is
          // there for cond() to see.
          const ProcessStat now = process_stat(c.pid);
          int queued = -1;
          if (c.page_fifo >= 0 && ioctl(c.page_fifo, FIONREAD, &queued) != 0) queued = -1;
          if (cond()) return true;
          wrong = trouble(c);
          if (!wrong.empty()) return true;
          if (queued != 0 || now.state != 'S' || now.seconds != last.seconds) {
            asleep_since = std::chrono::steady_clock::now();
            last = now;
          } else if (std::chrono::steady_clock::now() - asleep_since > most_asleep) {
            wrong = "the run took all of its page, then slept " +
                    std::to_string(static_cast<int>(kMostAsleep)) +
                    " s without using processor time: what the test waits for will not come";
            return true;
          }
          return false;
        },
        seconds);
    if (!wrong.empty()) give_up_on(c, wrong);
    return held && wrong.empty();
  }

  // Writes bytes into a run's FIFO page. False if the run has not taken
  // them within `seconds`, or has ended or gone wrong meanwhile: a tool
  // that died, or stopped reading, fails the test instead of leaving it
  // blocked in write() for good (the harness holds the FIFO open for
  // reading too, so no EPIPE would come).
  bool feed(const Child& c, std::string_view bytes, double seconds = 60) {
    std::string wrong;
    double busy_since = processor_seconds(c.pid);  // its processor time when it last took bytes
    wait_for(
        [&] {
          ssize_t put = write(c.page_fifo, bytes.data(), bytes.size());  // the harness's end never blocks
          const int failure = put < 0 ? errno : 0;  // before the looks below, which may change errno
          if (put > 0) bytes.remove_prefix(static_cast<std::size_t>(put));
          if (put > 0) busy_since = processor_seconds(c.pid);
          if (put <= 0) wrong = trouble(c);
          if (put <= 0 && wrong.empty() && processor_seconds(c.pid) - busy_since > kMostSpinning)
            wrong = "the run spent " + std::to_string(static_cast<int>(kMostSpinning)) +
                    " s of processor time without taking a byte of its page: it spins";
          return bytes.empty() || !wrong.empty() || (put < 0 && failure != EAGAIN && failure != EINTR);
        },
        seconds);
    if (!wrong.empty())
      give_up_on(c, wrong + ", with " + std::to_string(bytes.size()) + " bytes of its page still to take");
    return bytes.empty();
  }

  // Where strace logs a run started with `tag`, unless the run's own
  // strace options say otherwise.
  fs::path strace_log(const std::string& tag) const { return root_ / ("strace" + tag + ".log"); }

  // Where the standard error of a run started with `tag` goes, unless a
  // pipe takes it.
  fs::path stderr_path(const std::string& tag = "") const { return root_ / ("stderr" + tag); }

  // Which of the calls named `call` in an strace log is the first whose
  // line holds `holding`, counted from 1 as strace's inject=...:when=
  // counts them; 0 for none.
  static int call_number(const fs::path& log, const std::string& call, const std::string& holding) {
    std::istringstream lines(read_file(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(call + "(", 0) != 0) continue;
      ++n;
      if (line.find(holding) != std::string::npos) return n;
    }
    return 0;
  }

  // The tool of a run under strace, once a SIGSTOP that strace injected
  // has stopped it (strace's log says so), or -1. strace runs the tool as
  // the harness's own child (-D), so the tool is the run's process.
  pid_t stopped_tool(const Child& c, const std::string& tag = "") {
    fs::path log = strace_log(tag);
    std::string wrong;
    bool stopped = wait_for([&] {
      if (read_file(log).find("--- stopped by SIGSTOP ---") != std::string::npos) return true;
      wrong = trouble(c);
      return !wrong.empty();
    });
    if (!stopped || !wrong.empty()) {
      give_up_on(c, wrong.empty() ? "the run did not stop where it was told to"
                                  : wrong + " before it reached the call where it was told to stop");
      return -1;
    }
    return c.pid;
  }

  // Sends sig to a tool that stopped_tool found. Where it found none (-1),
  // nothing is sent: kill(-1, sig) would signal every process the test may
  // signal, and as root that is every process.
  static void signal_tool(pid_t tool, int sig) {
    if (tool > 0) kill(tool, sig);
  }

  // The tool, where a user other than root can run it: root's own folders
  // are often closed to others (a clone under /root, or in mktemp -d).
  std::string binary_for_nobody() {
    fs::path copy = root_ / "bin" / "threadlist";
    fs::create_directories(copy.parent_path());
    fs::copy_file(GetParam().command.back(), copy, fs::copy_options::overwrite_existing);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(copy.parent_path(), fs::perms::all);
    return copy.string();
  }

  // Names the tool, argv[at], the way a user types it at a prompt, and
  // says where the run starts and which PATH finds a bare name.
  void name_tool(std::vector<std::string>& argv, std::size_t at, Named named, fs::path& folder,
                 std::vector<std::string>& settings) const {
    if (named == Named::FullPath) return;
    if (GetParam().emulated && named == Named::Bare) ADD_FAILURE() << "qemu-user searches no PATH";
    fs::path tool = argv[at];
    if (named == Named::Relative) {
      argv[at] = fs::relative(tool, work_).string();
      if (on_windows()) std::replace(argv[at].begin(), argv[at].end(), '/', '\\');
    } else if (on_windows()) {
      folder = tool.parent_path();
      argv[at] = tool.stem().string();
    } else {
      const char* path = std::getenv("PATH");
      settings.push_back("PATH=" + tool.parent_path().string() +
                         (path != nullptr ? std::string(":") + path : ""));
      argv[at] = tool.filename().string();
    }
    // Wine puts a program's full path on its command line however the
    // program was named; a Windows prompt passes the name on as typed.
    if (on_windows()) argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(at), {"cmd", "/c"});
  }

  // What a run executes: its command line, its environment and the folder
  // it starts in.
  struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // NAME=value settings
    fs::path folder;
  };

  Command command_for(const std::vector<std::string>& args, const RunOptions& opts, const std::string& tag) {
    Command cmd{GetParam().command, GetParam().env, work_};
    const std::size_t tool = GetParam().command.size() - 1;
    if (opts.as_nobody) cmd.argv[tool] = binary_for_nobody();
    cmd.env.insert(cmd.env.end(), opts.env.begin(), opts.env.end());
    name_tool(cmd.argv, tool, opts.named, cmd.folder, cmd.env);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    if (!opts.strace.empty()) {
      // -D: strace traces from a grandchild of its own, and the tool runs
      // as the process the harness started.
      std::vector<std::string> strace = {"/usr/bin/strace", "-qq", "-D"};
      if (std::find(opts.strace.begin(), opts.strace.end(), "-o") == opts.strace.end())
        strace.insert(strace.end(), {"-o", strace_log(tag).string()});
      fs::remove(strace_log(tag));
      strace.insert(strace.end(), opts.strace.begin(), opts.strace.end());
      strace.push_back("--");
      cmd.argv.insert(cmd.argv.begin(), strace.begin(), strace.end());
      // LeakSanitizer, in a sanitized build, cannot look at a process
      // that strace traces.
      cmd.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    if (!opts.shell.empty()) cmd.argv.insert(cmd.argv.begin(), {"/bin/bash", "-c", opts.shell, "bash"});
    return cmd;
  }

  // The child's ends of its standard output and standard error, where they
  // are a pipe or a terminal the harness made (-1 where the child opens
  // its own).
  struct Ends {
    int out = -1;
    int err = -1;
  };

  // Makes the pipes, the terminal and the FIFO's writer that the run's
  // options ask for, and keeps the harness's ends in c.
  Ends plumb(Child& c, const RunOptions& opts) {
    Ends ends;
    if (opts.stall_stderr) {
      int fds[2];
      if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
      fcntl(fds[1], F_SETFL, O_NONBLOCK);
      char fill[4096] = {};
      while (write(fds[1], fill, sizeof fill) > 0) {
      }
      fcntl(fds[1], F_SETFL, 0);
      c.err_reader = fds[0];
      ends.err = fds[1];
    }
    // Opened for reading and writing, the FIFO has a writer from the start,
    // so the tool's open does not wait and its reads wait for data (Wine
    // opens files without blocking, and would see an empty page).
    // The harness's end does not block: feed() gives up on a run that
    // stops reading.
    if (opts.page_fifo != nullptr)
      c.page_fifo = open((work_ / opts.page_fifo).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (opts.stdout_to == Stdout::Terminal) {
      struct termios raw = {};
      cfmakeraw(&raw);  // the entries' own CR LF must reach the test unchanged
      if (!test_system::open_terminal(&c.reader, &ends.out, &raw)) ADD_FAILURE() << "pseudo-terminal: " << std::strerror(errno);
    } else if (opts.stdout_to == Stdout::PipeClosedEarly || opts.stdout_to == Stdout::PipeHeld) {
      int fds[2];
      if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
      c.reader = fds[0];
      ends.out = fds[1];
    }
    return ends;
  }

  // In the forked child of `parent`: sets the process up as a shell would
  // (default signal actions, nothing blocked, no core files), with the
  // run's streams and rights, and executes the command.
  [[noreturn]] static void exec_child(Command& cmd, const RunOptions& opts, const Child& c, Ends ends,
                                      pid_t parent) {
    default_signals();
    setpgid(0, 0);  // a group of its own, which end_group() ends whole
    if (chdir(cmd.folder.c_str()) != 0) _exit(120);
    int out = ends.out;
    if (opts.stdout_to == Stdout::File) out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (opts.stdout_to == Stdout::DevNull) out = open("/dev/null", O_WRONLY);
    if (opts.stdout_to == Stdout::DevFull) out = open("/dev/full", O_WRONLY);
    if (opts.stdout_to == Stdout::AppendToReport) out = open("out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = opts.stall_stderr ? ends.err : open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if ((out < 0 && opts.stdout_to != Stdout::Closed) || err < 0 || in < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (opts.stdout_to == Stdout::Closed) close(1);
    if (opts.close_stdin) close(0);
    for (int fd = 3; fd < 64; ++fd)
      if (fd != c.run_channel) close(fd);
    for (std::string& setting : cmd.env) putenv(setting.data());
    // Signals that dump core by default are sent on purpose.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (opts.as_nobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(123);
    if (opts.no_tmpfile && !refuse_unnamed_files()) _exit(124);
    if (opts.no_copy_range && !refuse_copies_between_files()) _exit(126);
    if (opts.no_locks && !refuse_locks()) _exit(119);
    if (opts.signal_at_report_write.signal != 0) {
      // Last, after every other filter: the run's own calls from here on
      // are the tool's.
      const int listener = notify_writes();
      if (listener < 0 || !send_descriptor(c.run_channel, listener)) _exit(118);
      close(listener);
      close(c.run_channel);
    }
    // The run dies with the test program (a crash, CTest's TIMEOUT) rather
    // than write on after it; set after the change of user, which clears it.
    if (!test_system::die_with_parent(parent)) _exit(125);
    std::vector<char*> argv;
    for (std::string& a : cmd.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A bare name is looked up in PATH, as a shell does.
    execvp(argv[0], argv.data());
    _exit(122);
  }

  Child start(const std::vector<std::string>& args, RunOptions opts = {}, const std::string& tag = "") {
    Command cmd = command_for(args, opts, tag);
    Child c{-1, opts.stdout_to, -1, -1, root_ / ("stdout" + tag), stderr_path(tag)};
    c.seconds = opts.seconds;
    Ends ends = plumb(c, opts);
    const pid_t parent = getpid();
    if (opts.signal_at_report_write.signal != 0)
      start_supervisor(c, opts.signal_at_report_write.signal, opts.signal_at_report_write.call);
    c.pid = fork();
    if (c.pid == 0) exec_child(cmd, opts, c, ends, parent);
    setpgid(c.pid, c.pid);  // as the child does, whichever comes first
    started_.push_back(c.pid);
    if (ends.out >= 0) close(ends.out);
    if (ends.err >= 0) close(ends.err);
    return c;
  }

  // Starts the process that serves the run's writes (serve_writes), with
  // a socket between the two, whose ends c keeps.
  void start_supervisor(Child& c, int sig, int call) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    for (int end : ends) fcntl(end, F_SETFD, FD_CLOEXEC);
    const pid_t parent = getpid();
    const fs::path target = fs::weakly_canonical(report());
    c.supervisor = fork();
    if (c.supervisor == 0) {
      // It holds nothing of the test's: a pipe's end held here would keep
      // the run's output from ending.
      for (int fd = 3; fd < 64; ++fd)
        if (fd != ends[0]) close(fd);
      if (!test_system::die_with_parent(parent)) _exit(125);
      serve_writes(ends[0], sig, call, target, c.seconds);
    }
    close(ends[0]);
    c.supervisor_channel = c.run_channel = ends[1];
  }

  // Ends the supervisor of a run that has ended, and says whether it sent
  // its signal.
  static bool end_supervisor(Child& c) {
    if (c.supervisor <= 0) return false;
    kill(c.supervisor, SIGKILL);
    waitpid(c.supervisor, nullptr, 0);
    char said = 0;
    const bool sent = recv(c.supervisor_channel, &said, 1, MSG_DONTWAIT) == 1 && said == 's';
    close(c.supervisor_channel);
    c.supervisor = -1;
    return sent;
  }

  static int status_of(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  Outcome finish(Child& c) {
    Outcome r;
    // A run that the harness has ended is only reaped, and what it left
    // taken in.
    auto ended_already = [&] { return std::find(ended_.begin(), ended_.end(), c.pid) != ended_.end(); };
    if (c.stdout_to == Stdout::Terminal || c.stdout_to == Stdout::PipeHeld) {
      std::string wrong;
      if (!read_to_end_within(c.reader, r.out, c.seconds, [&] {
            if (r.out.size() > kMostCaptured)
              wrong = too_much("standard output");
            else if (!ended_already())
              wrong = runaway(c);
            return !wrong.empty();
          }))
        give_up_on(c, wrong.empty() ? "the run's standard output did not end" : wrong);
      close(c.reader);
    } else if (c.stdout_to == Stdout::PipeClosedEarly) {
      // The reader takes a little, then goes away.
      struct pollfd p = {c.reader, POLLIN, 0};
      char buf[16];
      ssize_t n = poll(&p, 1, static_cast<int>(c.seconds * 1000)) == 1 ? read(c.reader, buf, sizeof buf) : -1;
      if (n > 0) r.out.assign(buf, static_cast<std::size_t>(n));
      close(c.reader);
    }
    // A run whose standard error is stalled must end with it still full:
    // by the time it is finished, it has nothing left to wait for.
    const bool stalled = c.err_reader >= 0;
    int wstatus = 0;
    bool ended = false;
    std::string wrong;
    wait_for(
        [&] {
          ended = waitpid(c.pid, &wstatus, WNOHANG) == c.pid;
          if (!ended && !ended_already()) wrong = runaway(c);
          return ended || !wrong.empty();
        },
        stalled ? 5 : c.seconds);
    if (!ended) {
      give_up_on(c, !wrong.empty() ? wrong
                    : stalled      ? "the run hangs on its stalled standard error"
                                   : "the run did not end");
      waitpid(c.pid, &wstatus, 0);
    }
    // The page's writer stays open until the run has ended: an end of the
    // page would race with a signal that Windows handles on a thread of
    // its own.
    if (c.page_fifo >= 0) close(c.page_fifo);
    r.status = status_of(wstatus);
    if (c.stdout_to == Stdout::File) r.out = read_file(c.out_path);
    if (stalled) {
      // What the run wrote follows the zero bytes that filled the pipe.
      r.err = read_to_end(c.err_reader);
      r.err.erase(0, r.err.find_first_not_of('\0'));
      close(c.err_reader);
    } else {
      r.err = read_file(c.err_path);
    }
    r.err = without_emulator_notes(r.err);
    r.signal_sent = end_supervisor(c);
    return r;
  }

  Outcome run(const std::vector<std::string>& args, RunOptions opts = {}) {
    Child c = start(args, opts);
    return finish(c);
  }

  // qemu-user says so on standard error when a signal's default action
  // ends the program it runs; the tool itself says nothing then.
  std::string without_emulator_notes(std::string err) const {
    if (!GetParam().emulated) return err;
    for (std::size_t at; (at = err.find("qemu: uncaught target signal")) != std::string::npos;)
      err.erase(at, err.find('\n', at) + 1 - at);
    return err;
  }

  // Leaves out a part of the test that this system cannot run, saying
  // what it lacks; the test goes on with the rest.
  void leave_out(const std::string& part, const std::string& lacking) {
    const std::string what = part + ": " + lacking;
    if (std::find(left_out_.begin(), left_out_.end(), what) == left_out_.end()) left_out_.push_back(what);
  }

  fs::path root_, work_;
  bool gave_up_ = false;  // a run had to be ended: it hung, or wrote in a loop
  std::vector<std::string> left_out_;
  std::vector<pid_t> started_;  // every run started, to end those a failed test leaves running
  std::vector<pid_t> ended_;    // the runs that the harness had to end
};

}  // namespace e2e
