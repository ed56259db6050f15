// The commit: the section goes into out.txt whole, under its lock, or not
// at all.
#include "report.h"

#include <algorithm>
#include <cstdint>

os::Handle open_report_file(os::Error* err) { return os::open_report(kReportFileName, err); }

void init_report(Report& r, os::Handle file, os::Handle echo, char* memory, const char* cutback_failure) {
  r.file.handle = file;
  r.file.name = kReportFileName;
  r.file.write = os::write_armed;
  r.cutback_failure = cutback_failure;
  r.echo.handle = echo;
  r.echo.name = "standard output";
  r.echo.buffer = memory;
  r.echo.capacity = kEchoBuffer;
  r.echo_is_terminal = os::is_terminal(echo);
  r.section.create = os::create_spool;
  r.section.buffer = memory + kEchoBuffer;
  r.section.capacity = kSpillBlock;
  r.section.room = kSectionBuffer;
  r.section.backed = kReportBacked - kEchoBuffer;
  r.section.block = kSpoolBlock;
}

namespace {

// Writes bytes from memory into out.txt in the spool's blocks, each
// ending at a multiple of the block in the file (in one write where the
// section has no block). The system takes that for less than one big
// write: on ext4 under Linux 6.18, writes of 128 KiB to 2 MiB cost 1.3 to
// 1.9 times as much a MB as writes of 64 KiB.
void write_in_blocks(Report& r, const char* data, std::size_t n) {
  const std::size_t block = r.section.block != 0 ? r.section.block : SIZE_MAX;
  while (n > 0 && r.file.error == 0) {
    const auto at = static_cast<std::uint64_t>(r.start_size + r.file.written);
    const std::size_t piece = std::min<std::size_t>(n, block - at % block);
    write_all(r.file, data, piece);
    data += piece;
    n -= piece;
  }
}

// Copies what the spool holds into out.txt. Where `inside` says so, the
// system copies it (copy_range): the bytes go from the spool's pages to
// out.txt's without passing through this process, written from out.txt's
// noted length on, which under the lock is its end. Where the system
// refuses that, or a call fails, the plain copy goes on from the same
// offset: read back a block at a time into the section's buffer, each
// block appended in one write. So a failure shows on its own side: one to
// read the spool back is the spool's (section.error), one to write
// out.txt is out.txt's.
void copy_spool(Report& r, bool inside) {
  Output& spool = r.section;
  std::int64_t done = 0;
  if (inside && r.copy_range != nullptr && os::write_from(r.file.handle, r.start_size)) {
    os::Error ignored = 0;  // the plain copy meets it again, where it belongs
    while (done < spool.written) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(spool.written - done, kCopyChunk));
      const std::ptrdiff_t got = r.copy_range(spool.handle, &done, r.file.handle, want, &ignored);
      if (got <= 0) break;
      r.file.written += got;
    }
  }
  if (done < spool.written && !os::seek_to(spool.handle, done, &spool.error)) return;
  while (done < spool.written && r.file.error == 0) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(spool.written - done, std::min(kSpoolBlock, spool.capacity)));
    std::ptrdiff_t got = r.read_back(spool.handle, spool.buffer, want, &spool.error);
    if (got <= 0) {
      if (got == 0) spool.error = os::kNoProgress;  // the spool lost bytes it took
      return;
    }
    write_all(r.file, spool.buffer, static_cast<std::size_t>(got));
    done += got;
  }
}

// Appends the whole section to out.txt under its lock. From the moment
// out.txt's length is known until the copy is whole, a terminating signal
// cuts it back to that length, and so does a failed copy. Where out.txt
// cannot be cut back safely (no lock, so bytes past that length may be
// another run's; or a file that may only be appended to), signals wait
// instead until the run settles, a failed copy leaves what went in, and
// every write appends.
void commit_section(Report& r) {
  os::Error no_cutback = 0;  // why out.txt cannot be cut back
  bool locked = os::lock_exclusive(r.file.handle, &no_cutback);
  if (!os::file_size(r.file.handle, &r.start_size, &r.file.error)) {
    r.start_size = -1;
    return;
  }
  const bool armed = locked && os::arm_cutback(r.file.handle, r.start_size, r.cutback_failure, &no_cutback);
  if (!armed) os::hold_signals();
  if (r.section.handle == os::kNoHandle)
    write_in_blocks(r, r.section.buffer, r.section.length);
  else
    copy_spool(r, armed);
  if (r.file.error == 0 && r.section.error == 0) return;
  if (no_cutback != 0)
    r.restore_error = no_cutback;
  else
    os::truncate_file(r.file.handle, r.start_size, &r.restore_error);
}

// The system reported a lost write only when out.txt was closed. The lock
// went with the handle, so cut back only if nobody appended since. An
// out.txt that another program removed meanwhile took the section with it:
// there is nothing left to cut, and it is not made again.
void cut_back_after_close(Report& r) {
  os::Error err = 0;
  os::Handle again = os::open_report(kReportFileName, &err, false);
  if (again == os::kNoHandle && os::is_not_found(err)) return;
  std::int64_t size = 0;
  if (again == os::kNoHandle || !os::lock_exclusive(again, &err) || !os::file_size(again, &size, &err)) {
    r.restore_error = err;
  } else if (size != r.start_size + r.file.written) {
    r.restore_error = os::kChangedMeanwhile;
  } else {
    os::truncate_file(again, r.start_size, &r.restore_error);
  }
  if (again != os::kNoHandle) os::close_file(again, &err);
}

}  // namespace

bool finish_report(Report& r) {
  end_echo(r);
  // The spool takes the rest of the section, so that out.txt gets it in
  // one pass; a section that fits its window never touches a spool.
  if (r.section.handle != os::kNoHandle) flush_all(r.section);
  if (r.section.error == 0) commit_section(r);
  // The section is in, or the report failed: either way the run only
  // closes from here, and a signal waits for it to settle.
  os::hold_signals();
  bool failed = r.section.error != 0 || r.file.error != 0;
  os::Error close_error = 0;
  if (!r.file.close(r.file.handle, &close_error) && !failed) {
    failed = true;
    r.file.error = close_error;
    if (r.start_size >= 0) cut_back_after_close(r);
  }
  r.file.handle = os::kNoHandle;
  if (r.section.handle != os::kNoHandle) {
    os::Error ignored = 0;
    r.section.close(r.section.handle, &ignored);
    r.section.handle = os::kNoHandle;
  }
  return !failed;
}
