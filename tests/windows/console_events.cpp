// Plays the console events that Wine cannot send (Ctrl-Break, the console
// closing) through the tool's console handler, the way Windows delivers
// them: on a thread of their own. While a section is being copied into
// out.txt, out.txt must be cut back to what it held, and the process must
// end with STATUS_CONTROL_C_EXIT. Once the section is in (out.txt closing,
// or the run settled), the run ends as completed, with its status and its
// section. (Ctrl-C is also tested end to end: Wine turns a real SIGINT
// into it.) A copy whose write fails part-way must leave out.txt as it
// was, with or without an event, and an event once that run has settled
// ends it with the status it earned.
//
// Run without arguments, it runs one child of itself per case and checks
// each; a child is given the event's number, the moment, and whether a
// write of the copy fails.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report.h"

extern "C" BOOL WINAPI threadlist_console_event(DWORD event);

namespace {

const std::string kEarlier = "earlier\r\n";
constexpr int kTitles = 500;

// When the event arrives, if at all.
enum Moment { kDuringCopy, kDuringClose, kAfterSettling, kNever };

DWORD g_event = 0;
Moment g_moment = kDuringCopy;
bool g_copy_fails = false;
int g_writes = 0;

DWORD WINAPI send_event(void*) {
  threadlist_console_event(g_event);
  return 0;
}

// Sends the event on a thread of its own, and gives its handler time to
// act (it may also wait for this thread, which goes on after the time).
// A handler that ends the process never lets a wait without a limit
// come back.
void interrupt(DWORD wait = 200) {
  HANDLE event_thread = CreateThread(nullptr, 0, send_event, nullptr, 0, nullptr);
  WaitForSingleObject(event_thread, wait);
}

// The copy into out.txt, a few bytes per write. Part-way through, the
// event arrives; the writes that follow must wait for its handler. Or
// the write there fails, as on a full disk.
std::ptrdiff_t write_then_interrupt(os::Handle h, const void* buf, std::size_t n, os::Error* err) {
  if (++g_writes == 20 && g_copy_fails) {
    *err = ERROR_DISK_FULL;
    return -1;
  }
  std::ptrdiff_t put = os::write_armed(h, buf, n < 7 ? n : 7, err);
  if (g_writes == 20 && g_moment == kDuringCopy) interrupt();
  return put;
}

// out.txt closing, with the section in.
bool close_then_interrupt(os::Handle h, os::Error* err) {
  bool closed = os::close_file(h, err);
  if (g_moment == kDuringClose) interrupt();
  return closed;
}

std::string section() {
  std::string s = "\r\n*-*-*-*File: p.htm*-*-*-*\r\n";
  for (int i = 1; i <= kTitles; ++i) s += "#" + std::to_string(i) + ": title " + std::to_string(i) + "\r\n";
  return s + "\r\n\r\n";
}

int child(DWORD event, Moment moment, bool copy_fails) {
  os::init_process();
  g_event = event;
  g_moment = moment;
  g_copy_fails = copy_fails;
  static char section_buffer[64], echo_buffer[64];
  os::Error err = 0;
  Report r;
  r.file.handle = open_report_file(&err);
  r.file.write = write_then_interrupt;
  r.file.close = close_then_interrupt;
  r.section.create = os::create_spool;
  r.section.buffer = section_buffer;
  r.section.capacity = 64;
  r.echo.handle = os::open_report("echo.txt", &err);
  r.echo.buffer = echo_buffer;
  r.echo.capacity = sizeof echo_buffer;
  if (r.file.handle == os::kNoHandle || r.echo.handle == os::kNoHandle) return 3;
  write_section_header(r, "p.htm");
  for (int i = 1; i <= kTitles; ++i) write_entry(r, i, "title " + std::to_string(i));
  write_section_trailer(r);
  int status = finish_report(r) ? 0 : 2;
  os::settle(status, "", 0);
  if (moment == kAfterSettling) {
    interrupt(INFINITE);
    return 3;  // the event did not end the run
  }
  return status;
}

std::string read_all(const wchar_t* name) {
  std::string s;
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "(missing)";
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) s.append(buf, got);
  CloseHandle(h);
  return s;
}

void write_all(const wchar_t* name, const std::string& bytes) {
  HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
  CloseHandle(h);
}

int parent() {
  struct Case {
    const char* name;
    DWORD event;
    Moment moment;
    bool copy_fails;
    DWORD exit_code;
    std::string report;
  };
  const Case cases[] = {
      {"Ctrl-C in the copy", CTRL_C_EVENT, kDuringCopy, false, STATUS_CONTROL_C_EXIT, kEarlier},
      {"Ctrl-Break in the copy", CTRL_BREAK_EVENT, kDuringCopy, false, STATUS_CONTROL_C_EXIT, kEarlier},
      {"console closed in the copy", CTRL_CLOSE_EVENT, kDuringCopy, false, STATUS_CONTROL_C_EXIT, kEarlier},
      {"log-off in the copy (not an interrupt)", CTRL_LOGOFF_EVENT, kDuringCopy, false, 0,
       kEarlier + section()},
      {"Ctrl-C as out.txt closes", CTRL_C_EVENT, kDuringClose, false, 0, kEarlier + section()},
      {"Ctrl-Break once settled", CTRL_BREAK_EVENT, kAfterSettling, false, 0, kEarlier + section()},
      {"a write fails in the copy", 0, kNever, true, 2, kEarlier},
      {"Ctrl-Break once a failed run settled", CTRL_BREAK_EVENT, kAfterSettling, true, 2, kEarlier},
  };
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  std::wstring work = std::wstring(folder) + L"threadlist-console-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(work.c_str(), nullptr);
  SetCurrentDirectoryW(work.c_str());
  int failures = 0;
  for (const Case& c : cases) {
    write_all(L"out.txt", kEarlier);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(c.event) + L" " +
                           std::to_wstring(c.moment) + L" " + std::to_wstring(c.copy_fails ? 1 : 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    DWORD code = 0xffffffff;
    if (CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 0xdead);
      GetExitCodeProcess(pi.hProcess, &code);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    std::string after = read_all(L"out.txt");
    bool ok = code == c.exit_code && after == c.report;
    std::printf("%s %s: exit code 0x%lx (expected 0x%lx), out.txt %zu bytes (expected %zu)\n",
                ok ? "ok  " : "FAIL", c.name, code, c.exit_code, after.size(), c.report.size());
    failures += !ok;
  }
  DeleteFileW(L"out.txt");
  DeleteFileW(L"echo.txt");
  SetCurrentDirectoryW(folder);
  RemoveDirectoryW(work.c_str());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return argc > 3 ? child(static_cast<DWORD>(std::atoi(argv[1])), static_cast<Moment>(std::atoi(argv[2])),
                          std::atoi(argv[3]) != 0)
                  : parent();
}
