// Starting programs for the release's tests: a command line in a folder,
// its standard output and standard error caught in files, and its status.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace release {

namespace fs = std::filesystem;

struct Result {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// This test program's temporary folder, removed when it exits, also after
// a failed test.
// (Kept on the heap: a static object that registers the handler while it
// is made is destroyed before that handler runs.)
inline const fs::path& temporary_folder() {
  static const fs::path* base = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* b = new fs::path(fs::path(tmp && *tmp ? tmp : "/tmp") / ("threadlist-release-" + std::to_string(getpid())));
    fs::create_directories(*b);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(temporary_folder(), ignored);
    });
    return b;
  }();
  return *base;
}

// A fresh, empty folder in the temporary folder.
inline fs::path fresh_folder(const std::string& name) {
  fs::path dir = temporary_folder() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Forks and runs argv (a path, or a name looked up in PATH) in cwd, with
// standard input from /dev/null, default signal actions and nothing
// blocked. `dies_with_us` kills the child when this test program ends,
// however it ends (for servers the tests start). Returns the child's id.
inline pid_t start(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_file,
                   const fs::path& err_file, bool dies_with_us = false) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (dies_with_us) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline int wait_for(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

inline Result run(const std::vector<std::string>& argv, const fs::path& cwd) {
  static int serial = 0;
  fs::path scratch = temporary_folder() / ("run-" + std::to_string(serial++));
  fs::path out = scratch.string() + ".out", err = scratch.string() + ".err";
  Result r;
  r.status = wait_for(start(argv, cwd, out, err));
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

inline std::string shown(const std::vector<std::string>& argv) {
  std::ostringstream s;
  for (const std::string& a : argv) s << a << ' ';
  return s.str();
}

}  // namespace release
