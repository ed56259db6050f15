// The Windows platform's files, streams and memory. Paths and messages
// cross it as UTF-8; the wide-character API underneath keeps every name
// whole, whatever the system's ANSI code page can show.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cstring>

#include "platform.h"
#include "platform_win32.h"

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

}  // namespace

// A second handle to the file that h appends to, which may write
// anywhere: the report's own handle may only append.
HANDLE win32::writer_for(Handle h) {
  return ReOpenFile(reinterpret_cast<HANDLE>(h), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
}

// Cuts the file back to size bytes through a handle that may write
// anywhere.
bool win32::set_end(HANDLE writer, std::int64_t size, Error* err) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  if (SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end)) return true;
  *err = static_cast<Error>(GetLastError());
  return false;
}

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

char* allocate_buffers(std::size_t size, std::size_t, Error* err) {
  void* p = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) *err = static_cast<Error>(GetLastError());
  return static_cast<char*>(p);
}

// Committed memory gets its pages as it is touched; nothing to do ahead.
void back_memory(char*, std::size_t) {}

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

Handle open_report(const char* path, Error* err, bool create) {
  // Append-only access: every write lands at the file's current end, even
  // when another handle (`threadlist page.htm >> out.txt`) appends too.
  // Reading access lets the handle take the lock; cutting back reopens
  // it for writing.
  HANDLE h = create_file(path, FILE_APPEND_DATA | GENERIC_READ, create ? OPEN_ALWAYS : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, err);
  return as_os(h);
}

Handle create_spool(const char** name, Error* err) {
  // The folders to try, and their names for messages, in UTF-8.
  static wchar_t folders[2][MAX_PATH + 1];
  static char names[2][3 * MAX_PATH + 1];
  if (GetCurrentDirectoryW(MAX_PATH + 1, folders[0]) == 0) lstrcpyW(folders[0], L".");
  DWORD temp = GetTempPathW(MAX_PATH + 1, folders[1]);
  if (temp > 3 && folders[1][temp - 1] == L'\\') folders[1][temp - 1] = L'\0';  // as a folder is named
  if (temp == 0) folders[1][0] = L'\0';
  Error last = ERROR_PATH_NOT_FOUND;
  for (int i = 0; i < 2; ++i) {
    const wchar_t* folder = folders[i];
    if (*folder == L'\0') continue;
    if (WideCharToMultiByte(CP_UTF8, 0, folder, -1, names[i], sizeof names[i], nullptr, nullptr) == 0)
      lstrcpyA(names[i], "?");
    *name = names[i];
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      wchar_t path[MAX_PATH + 64];
      wsprintfW(path, L"%s\\threadlist-%lu-%lu-%u.tmp", folder, GetCurrentProcessId(), GetTickCount(),
                attempt);
      // Deleted when its last handle closes, however the process ends.
      HANDLE h =
          CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (h != INVALID_HANDLE_VALUE) return as_os(h);
      last = static_cast<Error>(GetLastError());
      if (last != ERROR_FILE_EXISTS && last != ERROR_ALREADY_EXISTS) break;
    }
  }
  *err = last;
  return kNoHandle;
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

bool seek_to(Handle h, std::int64_t offset, Error* err) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  if (SetFilePointerEx(as_handle(h), at, nullptr, FILE_BEGIN)) return true;
  *err = static_cast<Error>(GetLastError());
  return false;
}

// The tool asks Windows for no copy between two open files: a spool goes
// into the report through the tool's memory.
bool write_from(Handle, std::int64_t) { return false; }

std::ptrdiff_t copy_range(Handle, std::int64_t*, Handle, std::size_t, Error* err) {
  *err = ERROR_NOT_SUPPORTED;
  return -1;
}
const CopyFn kCopyInside = nullptr;

std::int64_t change_stamp(Handle h) {
  FILETIME written;
  if (!GetFileTime(as_handle(h), nullptr, nullptr, &written)) return -1;
  return static_cast<std::int64_t>((std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
}

std::int64_t regular_file_size(Handle h) {
  LARGE_INTEGER n;
  if (GetFileType(as_handle(h)) != FILE_TYPE_DISK || !GetFileSizeEx(as_handle(h), &n)) return -1;
  return n.QuadPart;
}

bool is_broken_pipe(Error err) {
  return err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

bool is_not_found(Error err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

bool lock_exclusive(Handle h, Error* err) {
  // Windows locks are mandatory, so the lock covers one byte far past any
  // real end: runs take turns on it, and other programs can still read
  // and write the file's bytes meanwhile.
  OVERLAPPED beyond = {};
  beyond.Offset = 0xfffffffe;
  beyond.OffsetHigh = 0x7fffffff;
  if (LockFileEx(as_handle(h), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &beyond)) return true;
  *err = static_cast<Error>(GetLastError());
  return false;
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
  HANDLE writer = win32::writer_for(h);
  bool ok = win32::set_end(writer != INVALID_HANDLE_VALUE ? writer : as_handle(h), size, err);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  return ok;
}

bool close_file(Handle h, Error* err) {
  if (CloseHandle(as_handle(h))) return true;
  *err = static_cast<Error>(GetLastError());
  return false;
}

const char kMessageLineEnd[] = "\r\n";

const Error kNoProgress = ERROR_WRITE_FAULT;
const Error kChangedMeanwhile = ERROR_LOCK_VIOLATION;
// The tool does not look for holes on Windows: a sparse page is read
// whole.
std::int64_t data_after(Handle, std::int64_t) { return -1; }
std::int64_t hole_after(Handle, std::int64_t) { return -1; }

const char* error_text(Error err) {
  static char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                           sizeof text, nullptr);
  if (n == 0) {
    // No text for it (a file system may return any code): its number.
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(static_cast<DWORD>(err)));
    return text;
  }
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
    text[--n] = '\0';
  return text;
}

}  // namespace os
