// threadlist: appends the numbered thread titles of a saved forum page to
// out.txt in the current folder, and echoes each entry on standard output.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform.h"
#include "report.h"
#include "scanner_blocks.h"
#include "stages.h"

namespace {

// Page blocks big enough that reads cost little, small enough that a
// block stays in the processor's second-level cache (512 KiB or more on
// the processors of the last ten years) while it is marked and walked.
// Side by side on a 2-core AMD EPYC, blocks of 128 KiB ran 3 to 6 % faster
// than 64 KiB, 256 KiB no faster, 32 KiB 10 % slower. The page and echo
// buffers are backed by memory up front; the section's buffer gets pages as
// it fills, so a short section costs only the pages it uses.
constexpr std::size_t kPageBlock = std::size_t{128} << 10;
constexpr std::size_t kScanBuffer = kScanFront + kMostKept + kPageBlock + kScanPadding;
static_assert(block_for(kScanBuffer) == kPageBlock);

constexpr std::string_view kShrank = "the file shrank while it was read";

// Writes bytes to a standard stream, best effort: a message about a
// failure has nowhere else to go.
void say(os::Handle h, std::string_view text) {
  while (!text.empty()) {
    os::Error ignored = 0;
    std::ptrdiff_t put = os::write_some(h, text.data(), text.size(), &ignored);
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Where a build for the cost table stops a run early (stages.h), what
// would go out goes nowhere.
[[maybe_unused]] std::ptrdiff_t discard(os::Handle, const void*, std::size_t n, os::Error*) {
  return static_cast<std::ptrdiff_t>(n);
}

constexpr std::string_view kCannotCutBack = "cannot cut back to its earlier length: ";
// A failed spool is named by its folder; the words say it was the spool
// there, not the folder itself, that failed (a file-size limit would
// otherwise read as a folder too large).
constexpr std::string_view kSpoolFailed = "the section's spool in this folder: ";

// Text in a fixed buffer; what does not fit is dropped.
template <std::size_t kSize>
struct Text {
  char text[kSize];
  std::size_t length = 0;

  void add(std::string_view s) {
    std::size_t n = std::min(s.size(), kSize - length);
    std::memcpy(text + length, s.data(), n);
    length += n;
  }
  // Starts a diagnostic: "threadlist: <file>: <what>", its reason to come.
  void start_line(std::string_view file, std::string_view what) {
    add("threadlist: ");
    add(file);
    add(": ");
    add(what);
  }
  void add_line(std::string_view file, std::string_view what, std::string_view reason) {
    start_line(file, what);
    add(reason);
    add(os::kMessageLineEnd);
  }
  void add_diagnostic(std::string_view file, std::string_view what, os::Error err) {
    add_line(file, what, os::error_text(err));
  }
};

// Diagnostics, one line each. Room for three, each with the longest path a
// system can open.
using Lines = Text<std::size_t{128} << 10>;

// Why the report failed: the spool (named by its folder) or out.txt, and
// whether out.txt could not be cut back.
void explain_report(const Report& report, Lines& lines) {
  if (report.section.error != 0)
    lines.add_diagnostic(report.section.name != nullptr ? report.section.name : ".", kSpoolFailed,
                         report.section.error);
  else
    lines.add_diagnostic(kReportFileName, "", report.file.error);
  if (report.restore_error != 0) lines.add_diagnostic(kReportFileName, kCannotCutBack, report.restore_error);
}

}  // namespace

int main(int argc, char** argv) {
  os::init_process();
  os::command_line(&argc, &argv);
  os::Handle out = os::standard_output();
  if (argc != 2) {
    char self[4096];
    const char* shown = os::executable_path(self, sizeof self) ? self : argc > 0 ? argv[0] : "threadlist";
    say(out, "To run, type: ");
    say(out, shown);
    say(out, " FILENAME");
    return 1;
  }
  const char* page_path = argv[1];

  // Both opens happen before either result is looked at, so a page that
  // fails to open still leaves an empty report behind when none existed.
  os::Error page_error = 0;
  os::Error report_error = 0;
  os::Handle page = os::open_page(page_path, &page_error);
  os::Handle report_file = open_report_file(&report_error);
  if (page == os::kNoHandle || report_file == os::kNoHandle) {
    say(out, "Error opening files!");
    return 1;
  }

  // One allocation for the run: the page's blocks, the echo's buffer, then
  // the section's.
  os::Error memory_error = 0;
  char* memory =
      os::allocate_buffers(kScanBuffer + kReportMemory, kScanBuffer + kReportBacked, &memory_error);
  // Static, since the last of them may still be written by a signal
  // handler after main has returned.
  static Lines lines;
  if (memory == nullptr) {
    lines.add_diagnostic(page_path, "", memory_error);
    say(os::standard_error(), {lines.text, lines.length});
    return 1;
  }
  BlockScanner scanner;
  init_block_scanner(scanner, PageSource{page}, os::regular_file_size(page), memory, kScanBuffer);
  Report report;
  // What a signal's handler says where it cannot cut out.txt back.
  static Text<128> cutback_failure;
  cutback_failure.start_line(kReportFileName, kCannotCutBack);
  cutback_failure.add({"", 1});
  init_report(report, report_file, out, memory + kScanBuffer, cutback_failure.text);

  if constexpr (kLastStage < Stage::all) report.echo.write = discard;
  if constexpr (kLastStage < Stage::spool) {
    report.section.write = discard;
    report.section.create = nullptr;
  }

  write_section_header(report, page_path);
  std::int64_t number = 0;
  while (report.section.error == 0) {
    std::optional<std::string_view> title = next_thread_title(scanner);
    if (!title) break;
    if constexpr (kLastStage >= Stage::entries) write_entry(report, ++number, *title);
  }
  os::Error ignored = 0;
  os::close_file(page, &ignored);
  write_section_trailer(report);
  bool report_ok = kLastStage < Stage::all || finish_report(report);

  // The run has done its work; whatever it says now, a signal that comes
  // meanwhile ends it with the status it has earned.
  if (scanner.source.error != 0) lines.add_diagnostic(page_path, "", scanner.source.error);
  if (scanner.source.shrank) lines.add_line(page_path, "", kShrank);
  if (!report_ok) explain_report(report, lines);
  if (report.echo.error != 0) lines.add_diagnostic("standard output", "", report.echo.error);
  int status = lines.length == 0 ? 0 : 1;
  os::settle(status, lines.text, lines.length);
  return status;
}
