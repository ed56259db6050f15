// Checks what threadlist.exe says of itself, through the Windows API: its
// version resource (product name, file version, description) and its
// manifest (the supported Windows versions, long paths).
//
// usage: version_info PATH_OF_THREADLIST_EXE EXPECTED_VERSION
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what, const std::string& got) {
  std::printf("%s %s: %s\n", ok ? "ok  " : "FAIL", what, got.c_str());
  failures += !ok;
}

std::string narrow(const wchar_t* text) {
  std::string s;
  // Any character at or above 128 becomes '?', so a non-ASCII resource string still prints but
  // cannot equal an ASCII expected value.
  for (; *text != 0; ++text) s += static_cast<char>(*text < 128 ? *text : '?');
  return s;
}

std::string version_string(const std::vector<char>& info, const wchar_t* name) {
  // Only the 040904B0 string block is searched, so strings stored under any other block read as
  // "(none)".
  std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  // A missing key and an empty value both give "(none)", which then fails the comparison in its
  // check.
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return "(none)";
  return narrow(static_cast<const wchar_t*>(value));
}

}  // namespace

int main(int argc, char** argv) {
  // Any other argument count exits with 2, which sets it apart from 1, the exit code for failed
  // checks.
  if (argc != 3) return 2;
  // Each byte is widened as it is, so only an ASCII path reaches the API unchanged.
  std::wstring path(argv[1], argv[1] + std::strlen(argv[1]));
  std::string version = argv[2];

  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  // A size of 0 means there is no version resource or the query failed, and the check below then
  // fails.
  std::vector<char> info(size);
  check(size > 0 && GetFileVersionInfoW(path.c_str(), 0, size, info.data()), "version resource",
        std::to_string(size) + " bytes");
  check(version_string(info, L"ProductName") == "threadlist", "ProductName",
        version_string(info, L"ProductName"));
  check(version_string(info, L"FileVersion") == version, "FileVersion", version_string(info, L"FileVersion"));
  check(version_string(info, L"FileDescription").size() > 10, "FileDescription",
        version_string(info, L"FileDescription"));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  bool has_fixed = VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) != 0;
  // Only three parts are compared, so for "1.2.3" a fixed version of 1.2.3.x matches with any x in
  // the low word of dwFileVersionLS.
  std::string numbers = has_fixed ? std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                        std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                        std::to_string(HIWORD(fixed->dwFileVersionLS))
                                  : "(none)";
  check(numbers == version, "fixed file version", numbers);

  HMODULE exe =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  // Type 24 is RT_MANIFEST, and id 1 is the manifest of an executable.
  HRSRC found = exe ? FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  std::string manifest;
  if (found != nullptr) {
    const char* text = static_cast<const char*>(LockResource(LoadResource(exe, found)));
    // The resource text has no terminating NUL, so its length comes from SizeofResource.
    manifest.assign(text, SizeofResource(exe, found));
  }
  // Each find checks for its text anywhere in the manifest, independently of the other.
  check(manifest.find("<longPathAware") != std::string::npos &&
            manifest.find(">true</longPathAware>") != std::string::npos,
        "manifest: longPathAware", std::to_string(manifest.size()) + " bytes");
  check(manifest.find("8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a") != std::string::npos,
        "manifest: Windows 10 and 11", "supportedOS");
  check(manifest.find("e2011457-1546-43c5-a5fe-008deee3d3f0") != std::string::npos, "manifest: Windows Vista",
        "supportedOS");
  return failures == 0 ? 0 : 1;
}
