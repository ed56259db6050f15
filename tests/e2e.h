// Runs the built tool in a fresh folder and compares byte for byte: exit
// status, standard output, standard error and out.txt. One fixture serves
// every way of starting the tool (native, or the Windows build under
// Wine). Each child starts the way a shell starts it: default signal
// actions, nothing blocked.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// How the tool is started.
struct Launcher {
  std::string name;
  std::vector<std::string> command;  // the tool's path, behind its runner if any
  std::string shown_path;            // the path the usage message must show
  bool windows = false;
  std::vector<std::string> env;  // NAME=value settings the runner needs
};
inline void PrintTo(const Launcher& l, std::ostream* os) { *os << l.name; }

inline std::vector<Launcher> launchers() {
  std::vector<Launcher> all;
  std::string native = fs::canonical(THREADLIST_BIN).string();
#ifdef THREADLIST_EMULATOR
  // A cross build's tool, under the emulator, which shows the tool its own
  // path.
  all.push_back({"Emulated", {THREADLIST_EMULATOR, native}, native, false, {}});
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
  all.push_back({"Wine",
                 {THREADLIST_WINE, exe},
                 shown,
                 true,
                 {"WINEDEBUG=-all", "WINEPREFIX=" THREADLIST_WINEPREFIX, "LANG=C.UTF-8"}});
#endif
  return all;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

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
};

struct RunOptions {
  Stdout stdout_to = Stdout::File;
  const char* page_fifo = nullptr;  // a FIFO in the work folder that the test writes the page into
  bool close_stdin = false;         // `<&-`
  std::string shell = {};           // run through `bash -c SHELL`, with the tool's command as "$@"
  bool as_nobody = false;           // drop root's rights, which ignore file modes
};

constexpr uid_t kNobody = 65534;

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
    int reader = -1;     // the parent's end of a pipe or terminal
    int page_fifo = -1;  // the parent's writing end of a FIFO page
    fs::path out_path, err_path;
  };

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

  Child start(const std::vector<std::string>& args, RunOptions opts = {}, const std::string& tag = "") {
    std::vector<std::string> argv = GetParam().command;
    if (opts.as_nobody) argv[GetParam().command.size() - 1] = binary_for_nobody();
    argv.insert(argv.end(), args.begin(), args.end());
    if (!opts.shell.empty()) argv.insert(argv.begin(), {"/bin/bash", "-c", opts.shell, "bash"});
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> settings = GetParam().env;
    std::vector<char*> env;
    for (std::string& e : settings) env.push_back(e.data());
    Child c{-1, opts.stdout_to, -1, -1, root_ / ("stdout" + tag), root_ / ("stderr" + tag)};
    int writer = -1;
    // Opened for reading and writing, the FIFO has a writer from the start,
    // so the tool's open does not wait and its reads wait for data (Wine
    // opens files without blocking, and would see an empty page).
    if (opts.page_fifo != nullptr) c.page_fifo = open((work_ / opts.page_fifo).c_str(), O_RDWR | O_CLOEXEC);
    if (opts.stdout_to == Stdout::Terminal) {
      struct termios raw = {};
      cfmakeraw(&raw);  // the entries' own CR LF must reach the test unchanged
      if (openpty(&c.reader, &writer, nullptr, &raw, nullptr) != 0) ADD_FAILURE() << "openpty";
    } else if (opts.stdout_to == Stdout::PipeClosedEarly || opts.stdout_to == Stdout::PipeHeld) {
      int fds[2];
      if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
      c.reader = fds[0];
      writer = fds[1];
    }
    c.pid = fork();
    if (c.pid == 0) {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir(work_.c_str()) != 0) _exit(120);
      int out = writer;
      if (opts.stdout_to == Stdout::File) out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (opts.stdout_to == Stdout::DevNull) out = open("/dev/null", O_WRONLY);
      if (opts.stdout_to == Stdout::DevFull) out = open("/dev/full", O_WRONLY);
      if (opts.stdout_to == Stdout::AppendToReport)
        out = open("out.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
      int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      if ((out < 0 && opts.stdout_to != Stdout::Closed) || err < 0 || in < 0) _exit(121);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (opts.stdout_to == Stdout::Closed) close(1);
      if (opts.close_stdin) close(0);
      for (int fd = 3; fd < 64; ++fd) close(fd);
      for (char* setting : env) putenv(setting);
      if (opts.as_nobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(123);
      execv(cargv[0], cargv.data());
      _exit(122);
    }
    if (writer >= 0) close(writer);
    return c;
  }

  static int status_of(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  Outcome finish(Child& c) {
    Outcome r;
    if (c.stdout_to == Stdout::Terminal || c.stdout_to == Stdout::PipeHeld) {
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
    // The page's writer stays open until the run has ended: an end of the
    // page would race with a signal that Windows handles on a thread of
    // its own.
    if (c.page_fifo >= 0) close(c.page_fifo);
    r.status = status_of(wstatus);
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

}  // namespace e2e
