// The platform layer on Windows. Paths and messages cross it as UTF-8; the
// wide-character API underneath keeps every name whole, whatever the
// system's ANSI code page can show.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstring>

#include "platform.h"

// The C runtime's start-up code must not expand wildcards in arguments;
// the tool reads its own command line below in any case.
extern "C" {
int _dowildcard = 0;
}

namespace os {

namespace {

HANDLE as_handle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle as_os(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<Handle>(h); }

// Longest path the wide API takes, in UTF-16 units.
constexpr int kWidePath = 32768;

bool to_wide(const char* utf8, wchar_t* out, int capacity) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, capacity) > 0;
}

// CreateFileW on a UTF-8 path; INVALID_HANDLE_VALUE with *err set on failure.
HANDLE create_file(const char* path, DWORD access, DWORD disposition, DWORD flags, Error* err) {
  wchar_t wide[kWidePath];
  if (!to_wide(path, wide, kWidePath)) {
    *err = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = CreateFileW(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) *err = static_cast<Error>(GetLastError());
  return h;
}

// Sets the file pointer to the end, so that the next write appends.
bool seek_to_end(HANDLE h) {
  LARGE_INTEGER zero = {};
  return SetFilePointerEx(h, zero, nullptr, FILE_END) != 0;
}

}  // namespace

void init_process() {}

void command_line(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;
  char** args = static_cast<char**>(LocalAlloc(LMEM_FIXED, sizeof(char*) * (static_cast<size_t>(count) + 1)));
  if (args == nullptr) return;
  for (int i = 0; i < count; ++i) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    args[i] = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<size_t>(bytes > 0 ? bytes : 1)));
    if (args[i] == nullptr) return;
    args[i][0] = '\0';
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, args[i], bytes, nullptr, nullptr);
  }
  args[count] = nullptr;
  *argc = count;
  *argv = args;
}

char* allocate_buffers(std::size_t size, Error* err) {
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) *err = static_cast<Error>(GetLastError());
  return static_cast<char*>(p);
}

bool executable_path(char* buf, std::size_t capacity) {
  wchar_t wide[kWidePath];
  DWORD n = GetModuleFileNameW(nullptr, wide, kWidePath);
  if (n == 0 || n >= kWidePath) return false;
  return WideCharToMultiByte(CP_UTF8, 0, wide, -1, buf, static_cast<int>(capacity), nullptr, nullptr) > 0;
}

Handle open_page(const char* path, Error* err) {
  HANDLE h =
      create_file(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, err);
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    *err = ERROR_DIRECTORY;
    return kNoHandle;
  }
  return as_os(h);
}

Handle open_report(const char* path, Error* err) {
  // Write access, not append-only access, so that a failed run can cut
  // the file back; appending comes from moving to the end when the file
  // is opened and again once its lock is held.
  HANDLE h = create_file(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, err);
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  if (!seek_to_end(h)) {
    *err = static_cast<Error>(GetLastError());
    CloseHandle(h);
    return kNoHandle;
  }
  return as_os(h);
}

Handle standard_output() { return as_os(GetStdHandle(STD_OUTPUT_HANDLE)); }
Handle standard_error() { return as_os(GetStdHandle(STD_ERROR_HANDLE)); }

bool is_terminal(Handle h) {
  DWORD mode;
  return GetConsoleMode(as_handle(h), &mode) != 0;
}

std::ptrdiff_t read_some(Handle h, void* buf, std::size_t n, Error* err) {
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (ReadFile(as_handle(h), buf, want, &got, nullptr)) return static_cast<std::ptrdiff_t>(got);
  DWORD e = GetLastError();
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writer closed: the end
  *err = static_cast<Error>(e);
  return -1;
}

std::ptrdiff_t write_some(Handle h, const void* buf, std::size_t n, Error* err) {
  DWORD put = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (WriteFile(as_handle(h), buf, want, &put, nullptr)) return static_cast<std::ptrdiff_t>(put);
  *err = static_cast<Error>(GetLastError());
  return -1;
}

bool is_broken_pipe(Error err) {
  return err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

bool lock_exclusive(Handle h, Error* err) {
  OVERLAPPED whole = {};
  if (!LockFileEx(as_handle(h), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) ||
      !seek_to_end(as_handle(h))) {
    *err = static_cast<Error>(GetLastError());
    return false;
  }
  return true;
}

bool file_size(Handle h, std::int64_t* size, Error* err) {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(as_handle(h), &n)) {
    *err = static_cast<Error>(GetLastError());
    return false;
  }
  *size = n.QuadPart;
  return true;
}

bool truncate_file(Handle h, std::int64_t size, Error* err) {
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!SetFilePointerEx(as_handle(h), at, nullptr, FILE_BEGIN) || !SetEndOfFile(as_handle(h))) {
    *err = static_cast<Error>(GetLastError());
    return false;
  }
  return true;
}

bool close_file(Handle h, Error* err) {
  if (CloseHandle(as_handle(h))) return true;
  *err = static_cast<Error>(GetLastError());
  return false;
}

const char kLineEnd[] = "\r\n";

const Error kNoProgress = ERROR_WRITE_FAULT;
const Error kChangedMeanwhile = ERROR_LOCK_VIOLATION;

const char* error_text(Error err) {
  static char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                           sizeof text, nullptr);
  if (n == 0) {
    std::strcpy(text, "unknown error");
    return text;
  }
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
    text[--n] = '\0';
  return text;
}

}  // namespace os
