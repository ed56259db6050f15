// Checks that every error the tool reports has a reason, on Windows too:
// the system's text where it has one, and the code's number where it has
// none (a file system or a network redirector may return any code).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform.h"

namespace {

int failures = 0;

void check(bool ok, const char* what, const std::string& got) {
  std::printf("%s %s: \"%s\"\n", ok ? "ok  " : "FAIL", what, got.c_str());
  failures += !ok;
}

}  // namespace

int main() {
  // The system's own text, without its trailing period and line end.
  const std::string known = os::error_text(ERROR_ACCESS_DENIED);
  check(!known.empty() && known.rfind("error ", 0) != 0 && known.back() != '\n' && known.back() != '.',
        "a code the system has a text for", known);
  // Codes with the customer bit set are never the system's.
  const std::string unknown = os::error_text(0x20001234);
  check(unknown == "error 536875572", "a code without a text", unknown);
  return failures == 0 ? 0 : 1;
}
