// Seccomp filters for the end-to-end runs: a system call of the tool's
// made to fail as a system without it would fail it, or handed to the
// test before it begins. Linux only, with its kernel's headers (Alpine's
// linux-headers); elsewhere every filter fails to install, and the tests
// that need one skip and say so.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#if defined(__linux__) && __has_include(<linux/seccomp.h>) && __has_include(<linux/audit.h>)

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

namespace e2e {

// The audit architecture that seccomp reports for this build's system
// calls.
#if defined(__x86_64__) && defined(__LP64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && !defined(__ARMEB__)
constexpr unsigned kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABI64
constexpr unsigned kAuditArch = AUDIT_ARCH_MIPSEL64;
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIO32
constexpr unsigned kAuditArch = AUDIT_ARCH_MIPSEL;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr unsigned kAuditArch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr unsigned kAuditArch = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kAuditArch = AUDIT_ARCH_RISCV64;
#else
#error "the audit architecture of this system is not known here"
#endif

// Installs a seccomp filter in this process and what it runs: `code`
// after a check that lets every call of another architecture through.
// Returns what the system call returns: 0, or with
// SECCOMP_FILTER_FLAG_NEW_LISTENER the listener; -1 where it fails.
template <std::size_t kLength>
inline long install_filter_with(const struct sock_filter (&code)[kLength], unsigned flags) {
  struct sock_filter program_code[kLength + 3] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  std::copy(std::begin(code), std::end(code), program_code + 3);
  struct sock_fprog program = {static_cast<unsigned short>(std::size(program_code)), program_code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
}

template <std::size_t kLength>
inline bool install_filter(const struct sock_filter (&code)[kLength]) {
  return install_filter_with(code, 0) == 0;
}

// Makes every open() with O_TMPFILE fail with EOPNOTSUPP in this process
// and what it runs, as on a file system without unnamed files. glibc
// opens files through openat on every architecture; musl through open
// where the architecture has it.
inline bool refuse_unnamed_files() {
  // O_TMPFILE is its own bit and O_DIRECTORY, whose value differs from
  // one architecture to another.
  constexpr unsigned kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
  static_assert(kTmpfileBit != 0 && (kTmpfileBit & (kTmpfileBit - 1)) == 0);
  // The filter reads 32 bits of a 64-bit argument: its low half, which
  // comes second where the system is big-endian.
  constexpr std::size_t kLowHalf = std::endian::native == std::endian::big ? 4 : 0;
#ifdef SYS_open
  constexpr unsigned kOpen = SYS_open;
#else
  constexpr unsigned kOpen = SYS_openat;  // the architecture has openat only
#endif
  const struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2]) + kLowHalf),  // openat's flags
      BPF_STMT(BPF_JMP | BPF_JA, 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOpen, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1]) + kLowHalf),  // open's flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install_filter(code);
}

// Makes copy_file_range fail with ENOSYS in this process and what it
// runs, as a sandbox that does not know the call does (and a kernel
// before Linux 4.5).
inline bool refuse_copies_between_files() {
  const struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install_filter(code);
}

// Makes flock fail with ENOLCK in this process and what it runs, as on a
// file system without locks (some NFS mounts).
inline bool refuse_locks() {
  const struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return install_filter(code);
}

// Hands every call of this process and what it runs that may write into a
// file (write, copy_file_range, sendfile) to a supervisor before the call
// begins, as seccomp's user notifications; returns the listener the
// supervisor serves them from (serve_writes), or -1.
inline int notify_writes() {
  const struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendfile, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  return static_cast<int>(install_filter_with(code, SECCOMP_FILTER_FLAG_NEW_LISTENER));
}

// Sends the descriptor fd over the socket `to`; false where it cannot.
inline bool send_descriptor(int to, int fd) {
  char byte = 'l';
  struct iovec data = {&byte, 1};
  alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof fd)] = {};
  struct msghdr m = {};
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  m.msg_control = room;
  m.msg_controllen = sizeof room;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(to, &m, 0) == 1;
}

// A descriptor that send_descriptor sent over the socket `from`, or -1.
inline int receive_descriptor(int from) {
  char byte = 0;
  struct iovec data = {&byte, 1};
  alignas(struct cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr m = {};
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  m.msg_control = room;
  m.msg_controllen = sizeof room;
  if (recvmsg(from, &m, 0) != 1) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// In a process of its own: takes the listener of notify_writes() from the
// socket `channel`, and serves its notifications until every process
// under the filter has ended, or `seconds` pass without one. Every call
// goes on as it was; but as the n-th call (from 1) to write into the file
// `target` (its descriptor names it) begins, `sig` is sent to the process
// that makes it, and "s" goes back over `channel`. Held signals wait; one
// that is let in interrupts the call before it writes a byte.
[[noreturn]] inline void serve_writes(int channel, int sig, int n, const std::filesystem::path& target,
                                      double seconds) {
  const int listener = receive_descriptor(channel);
  if (listener < 0) _exit(2);
  struct seccomp_notif_sizes sizes = {};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) _exit(2);
  // The kernel's structures may be bigger than this build's.
  std::vector<char> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
  std::vector<char> reply(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));
  auto* req = reinterpret_cast<struct seccomp_notif*>(request.data());
  auto* resp = reinterpret_cast<struct seccomp_notif_resp*>(reply.data());
  bool sent = false;
  int seen = 0;  // calls into target so far
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(seconds * 1000));
    if (ready == 0 || (ready > 0 && (p.revents & POLLIN) == 0)) _exit(0);  // nobody left to serve
    if (ready < 0) continue;
    std::fill(request.begin(), request.end(), 0);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) continue;  // the caller went away meanwhile
    const auto fd = req->data.nr == SYS_copy_file_range ? req->data.args[2] : req->data.args[0];
    if (!sent) {
      std::error_code ec;
      const std::filesystem::path file = std::filesystem::read_symlink(
          "/proc/" + std::to_string(req->pid) + "/fd/" + std::to_string(static_cast<int>(fd)), ec);
      if (!ec && file == target && ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req->id) == 0 && ++seen == n) {
        // Said before it is sent: the run may be gone at once, and this
        // process with it.
        (void)!write(channel, "s", 1);
        kill(static_cast<pid_t>(req->pid), sig);
        sent = true;
      }
    }
    std::fill(reply.begin(), reply.end(), 0);
    resp->id = req->id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);  // fails where a signal interrupted the call
  }
}

// Seccomp filters, which refuse_unnamed_files() installs: tried in a
// child of its own, which the filter goes with.
inline std::string without_seccomp() {
  pid_t pid = fork();
  if (pid == 0) _exit(refuse_unnamed_files() ? 0 : 1);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? "" : "no seccomp filters for this process";
}

// Seccomp's user notifications, which let calls go on (Linux 5.5), as
// notify_writes() asks for them.
inline std::string without_user_notifications() {
  if (std::string lacking = without_seccomp(); !lacking.empty()) return lacking;
  pid_t pid = fork();
  if (pid == 0) _exit(notify_writes() >= 0 ? 0 : 1);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0
             ? ""
             : "no seccomp user notifications that let a call go on (Linux 5.5 or later)";
}

}  // namespace e2e

#else

namespace e2e {

inline bool refuse_unnamed_files() { return false; }
inline bool refuse_copies_between_files() { return false; }
inline bool refuse_locks() { return false; }
inline int notify_writes() { return -1; }
inline bool send_descriptor(int, int) { return false; }
[[noreturn]] inline void serve_writes(int, int, int, const std::filesystem::path&, double) { _exit(2); }
inline std::string without_seccomp() {
  return "no seccomp filters on this system (Linux only, with the kernel's headers)";
}
inline std::string without_user_notifications() { return without_seccomp(); }

}  // namespace e2e

#endif
