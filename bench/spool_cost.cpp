// The report writer's part of a run whose section is too big for memory,
// alone: the entries put into the section, the spool that takes them, the
// spool read back, and the copy into out.txt, each as one mode of a run,
// beside the floor's write of as many bytes into out.txt. bench/spool_cost.sh
// runs the modes side by side and takes their differences.
//
// usage: spool_cost MODE SECTION_BYTES [TITLE_BYTES]
//   start     the run's set-up only (signals, the report's memory)
//   floor     and SECTION_BYTES written into out.txt in 64 KiB writes, as
//             bench/floor.c writes them
//   entries   the set-up, and entries of TITLE_BYTES-byte titles (default
//             46) to SECTION_BYTES, put into the section's buffer, which
//             starts again when full; nothing is written
//   spool     and the section going into a spool as the tool's does; the
//             spool is closed at the end
//   readback  and read back, as the plain copy reads it, into nowhere
//   plain     and copied into out.txt by the plain copy
//   commit    and put into out.txt as the tool puts it
// The echo goes nowhere in every mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"
#include "report.h"

namespace {

std::ptrdiff_t discard(os::Handle, const void*, std::size_t n, os::Error*) {
  return static_cast<std::ptrdiff_t>(n);
}

// Turns the report's copy from its spool into the plain one, where the
// report has another.
template <typename R>
void plain_copy_only(R& r) {
  if constexpr (requires { r.copy_range = nullptr; }) r.copy_range = nullptr;
}

// Puts the rest of the section into its spool, whole blocks or not.
template <typename O>
auto flush_rest(O& o, int) -> decltype(flush_all(o)) {
  flush_all(o);
}
template <typename O>
void flush_rest(O& o, long) {
  flush(o);
}

int floor_write(long long n) {
  static char block[1 << 16];
  std::memset(block, 'x', sizeof block);
  os::Error err = 0;
  os::Handle out = open_report_file(&err);
  if (out == os::kNoHandle) return 2;
  while (n > 0) {
    std::size_t want = n < static_cast<long long>(sizeof block) ? static_cast<std::size_t>(n) : sizeof block;
    std::ptrdiff_t put = os::write_some(out, block, want, &err);
    if (put <= 0) return 2;
    n -= put;
  }
  return os::close_file(out, &err) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spool_cost MODE SECTION_BYTES [TITLE_BYTES]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const long long bytes = std::atoll(argv[2]);
  const std::size_t title_bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 46;
  os::init_process();
  os::Error err = 0;
  char* memory = os::allocate_buffers(kReportMemory, kReportBacked, &err);
  if (memory == nullptr) return 2;
  if (mode == "start") return 0;
  if (mode == "floor") return floor_write(bytes);

  os::Handle file = open_report_file(&err);
  if (file == os::kNoHandle) return 2;
  Report report;
  init_report(report, file, os::standard_output(), memory, "spool_cost: out.txt: cannot cut back: ");
  report.echo.write = discard;
  if (mode == "entries") {
    report.section.write = discard;
    report.section.create = nullptr;
  }
  if (mode == "readback") report.file.write = discard;
  if (mode == "readback" || mode == "plain") plain_copy_only(report);

  const std::string title(title_bytes, 't');
  write_section_header(report, "page.htm");
  std::int64_t number = 0;
  for (long long put = 0; put < bytes; put += static_cast<long long>(title_bytes) + 10) {
    write_entry(report, ++number, title);
  }
  write_section_trailer(report);
  if (mode == "entries" || mode == "spool") {
    end_echo(report);
    flush_rest(report.section, 0);
    if (report.section.handle != os::kNoHandle) report.section.close(report.section.handle, &err);
    return report.section.error == 0 ? 0 : 1;
  }
  return finish_report(report) ? 0 : 1;
}
