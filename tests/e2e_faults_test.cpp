// End-to-end runs of the built tool under the faults that real shells,
// pipelines and schedulers bring: full and closed streams, file-size
// limits, read errors, terminals, signals, stalled readers and runs that
// share one out.txt.
#include "e2e.h"

#include <sys/ioctl.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace e2e {
namespace {

class Faults : public ToolTest {
 protected:
  // True when out.txt is the only file the runs left in the work folder:
  // no spool outlived its run.
  bool only_the_report_is_left(const std::vector<std::string>& also_allowed = {}) {
    for (const auto& entry : fs::directory_iterator(work_)) {
      std::string name = entry.path().filename().string();
      if (name != "out.txt" &&
          std::find(also_allowed.begin(), also_allowed.end(), name) == also_allowed.end()) {
        ADD_FAILURE() << "left behind: " << name;
        return false;
      }
    }
    return true;
  }
};

// Wherever standard output goes, the report is finished whole; the status
// and the message say what became of the echo.
TEST_P(Faults, StandardOutputFaultsLeaveTheReportWhole) {
  struct Case {
    const char* name;
    Stdout stdout_to;
    bool close_stdin;
    int status;
    std::string err;
    bool echo_in_report;  // the echo lands in out.txt, before the section
    bool on_windows;      // Windows has the same case
  };
  const Case cases[] = {
      // `> /dev/full`: every write fails.
      {"Full", Stdout::DevFull, false, 1, "threadlist: standard output: No space left on device\n", false,
       true},
      // `| head -c 16`: the reader goes away, which is the reader's choice.
      {"ReaderGoesAway", Stdout::PipeClosedEarly, false, 0, "", false, true},
      // `>&-` and `<&- >&-`: the page and out.txt must not take a closed
      // stream's place, or the echo would land in them.
      {"Closed", Stdout::Closed, false, 1, "threadlist: standard output: Bad file descriptor\n", false,
       false},
      {"ClosedWithInput", Stdout::Closed, true, 1, "threadlist: standard output: Bad file descriptor\n",
       false, false},
      // `>> out.txt`: the echo and the report share the file, and every byte
      // of both stays.
      {"AppendedToTheReport", Stdout::AppendToReport, false, 0, "", true, true},
  };
  std::vector<std::string> titles = numbered_titles("t", 20000);
  write_file(work_ / "p.htm", page_of(titles));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (on_windows() && !c.on_windows) continue;
    if (c.stdout_to == Stdout::DevFull && !on_windows() && !fs::exists("/dev/full")) {
      leave_out(c.name, "no /dev/full on this system (macOS, the BSDs)");
      continue;
    }
    write_file(report(), kEarlier);
    Outcome r = run({"p.htm"}, {.stdout_to = c.stdout_to, .close_stdin = c.close_stdin});
    EXPECT_EQ(r.status, c.status);
    if (on_windows() && !c.err.empty()) {
      // Windows words the reason its own way; the line around it is the
      // tool's: one line, ending in CR LF.
      std::string head = c.err.substr(0, c.err.rfind(": ") + 2);
      ASSERT_GT(r.err.size(), head.size() + 2) << same_text::excerpt(r.err);
      EXPECT_EQ(r.err.substr(0, head.size()), head);
      EXPECT_EQ(r.err.find_first_of("\r\n"), r.err.size() - 2) << same_text::excerpt(r.err);
      EXPECT_EQ(r.err.substr(r.err.size() - 2), "\r\n");
    } else {
      EXPECT_SAME_TEXT(r.err, c.err);
    }
    EXPECT_SAME_TEXT(r.out, echo(titles).substr(0, r.out.size()));
    EXPECT_FILE_HOLDS(report(), kEarlier + (c.echo_in_report ? echo(titles) : "") + section("p.htm", titles));
    if (gave_up_) return;  // a run that hung or looped would in every case
  }
}

// out.txt never takes the place of a closed standard output, or the
// message of a run that cannot open its page would land in it.
TEST_P(Faults, ClosedStandardOutputIsNotTakenByTheReport) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: standard handles are not numbered descriptors";
  Outcome missing = run({"missing.htm"}, {.stdout_to = Stdout::Closed});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FILE_HOLDS(report(), "");
}

// `ulimit -f` in a real shell: the limit stops either the spool that a big
// section spills into, or the copy into out.txt. Either way out.txt stays
// as it was, and the run says why.
TEST_P(Faults, FileSizeLimitLeavesTheReportAsItWas) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: RLIMIT_FSIZE";
  struct Case {
    const char* name;
    int titles;
    std::size_t earlier_bytes;
    long limit_blocks;
    bool spool_fails;  // the message names the spool's folder, not out.txt
  };
  const Case cases[] = {
      {"SectionInMemoryReportTooBig", 3500, kEarlier.size(), 97, false},
      {"SpoolTooBig", 60000, kEarlier.size(), 1500, true},
      {"SpoolFitsReportTooBig", 60000, 400000, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(work_ / "p.htm", page_of(numbered_titles("t", c.titles)));
    std::string earlier;
    while (earlier.size() < c.earlier_bytes) earlier += kEarlier;
    write_file(report(), earlier);
    // A shell sets the limit, and leaves SIGXFSZ at its default.
    std::string ulimit = "ulimit -f " + std::to_string(c.limit_blocks) + " && exec \"$@\"";
    Outcome r = run({"p.htm"}, {.stdout_to = Stdout::DevNull, .shell = ulimit});
    EXPECT_EQ(r.status, 1);
    EXPECT_SAME_TEXT(r.err, "threadlist: " +
                                (c.spool_fails ? work_.string() + ": the section's spool in this folder" : "out.txt") +
                                ": File too large\n");
    EXPECT_FILE_HOLDS(report(), earlier);
    fs::remove(work_ / "p.htm");
    only_the_report_is_left();
    if (gave_up_) return;
  }
}

// Pages that are not files on a disk. One whose read fails keeps the
// entries found before and fails. One that reports a size it does not hold
// (4096 for every file of /sys) and ends before it has given all it has:
// it did not shrink, and the run completes. A chroot or a package builder
// may have /proc and no /sys: the rows it has run.
TEST_P(Faults, PseudoFilesEndAsTheySay) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: /proc and /sys";
  struct Case {
    const char* path;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"/proc/self/mem", 1, "threadlist: /proc/self/mem: Input/output error\n"},
      {"/sys/devices/system/cpu/online", 0, ""},
      {"/sys/kernel/mm/transparent_hugepage/enabled", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code ec;
    const std::uintmax_t claimed = fs::file_size(c.path, ec);
    if (ec) {
      const fs::path top = "/" + std::next(fs::path(c.path).begin())->string();  // /proc or /sys
      std::error_code empty;
      leave_out(c.path, fs::is_empty(top, empty) || empty ? top.string() + " is not mounted"
                                                          : "this system does not have it");
      continue;
    }
    if (c.status == 0 && !(claimed > read_file(c.path).size())) {
      leave_out(c.path, "it holds all the size it claims on this system");
      continue;
    }
    fs::remove(report());
    Outcome r = run({c.path});
    EXPECT_EQ(r.status, c.status);
    EXPECT_SAME_TEXT(r.out, "");
    EXPECT_SAME_TEXT(r.err, tool_text(c.err));
    EXPECT_FILE_HOLDS(report(), section(c.path, {}));
    if (gave_up_) return;
  }
}

// A page that another program cuts short while the run reads it: the run
// stops there, finishes its section with the titles found before, and says
// so. The run is stopped after its first read of the page, and the page is
// cut behind what the run has read, or well past it. A page that ends
// early with its size unchanged (its second read finds nothing, as a
// network or FUSE file system may answer) did not shrink: the run lists
// what it gave, and completes.
TEST_P(Faults, PageThatShrinksWhileReadIsAnError) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: strace";
  SKIP_WITHOUT(without_strace());
  struct Case {
    const char* name;
    std::optional<std::size_t> cut_to;  // the page's new size, once the run has read it once
    std::string inject;
    int status;
    std::string err;
  };
  const std::string shrank = "threadlist: p.htm: the file shrank while it was read\n";
  const Case cases[] = {
      {"BehindWhatWasRead", 1000, "inject=read:signal=SIGSTOP:when=1", 1, shrank},
      {"PastWhatWasRead", (std::size_t{1} << 20) + 5000, "inject=read:signal=SIGSTOP:when=1", 1, shrank},
      {"EndsEarlyAtItsSize", std::nullopt, "inject=read:retval=0:when=2", 0, ""},
  };
  std::vector<std::string> titles = numbered_titles("t", 40000);
  const std::string page = page_of(titles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(work_ / "p.htm", page);
    fs::remove(report());
    Child child = start({"p.htm"}, {.stdout_to = Stdout::DevNull,
                                    .strace = {"-P", (work_ / "p.htm").string(), "-e", "trace=read", "-e",
                                               c.inject}});
    if (c.cut_to) {
      pid_t tool = stopped_tool(child);
      fs::resize_file(work_ / "p.htm", *c.cut_to);
      signal_tool(tool, SIGCONT);
    }
    Outcome r = finish(child);
    EXPECT_EQ(r.status, c.status);
    EXPECT_SAME_TEXT(r.err, c.err);
    std::string after = read_file(report());
    std::size_t found = 0;
    while (found < titles.size() && after.find(": " + titles[found] + "\r\n") != std::string::npos) ++found;
    EXPECT_LT(found, titles.size());
    EXPECT_SAME_TEXT(after, section("p.htm", std::vector<std::string>(titles.begin(), titles.begin() + found)));
    if (gave_up_) return;
  }
}

TEST_P(Faults, TerminalSeesControlCharactersAsQuestionMarks) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: pseudo-terminal";
  SKIP_WITHOUT(without_terminal());
  const std::string hostile =
      "\x1b[31mred\x07\tbell\x7f \xc3\xa9 \xc2\x9b"
      "2J";
  write_file(work_ / "p.htm", link_line(1, hostile) + link_line(2, "plain"));
  Outcome r = run({"p.htm"}, {.stdout_to = Stdout::Terminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.out, "#1: ?[31mred?\tbell? \xc3\xa9 ?2J\r\n#2: plain\r\n");
  EXPECT_FILE_HOLDS(report(), section("p.htm", {hostile, "plain"}));
}

// On a terminal the echo goes through a buffer of its own, which shares
// the run's memory with the page's buffer: echoing an entry must leave
// the page's bytes alone, those of every block. The page spans many
// blocks of 64 KiB; its lines, of every length up to near a piece's, put
// titles at each block's end and make the echo of an entry reach far into
// its buffer.
TEST_P(Faults, TerminalRunKeepsTheTitlesOfEveryBlock) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: pseudo-terminal";
  SKIP_WITHOUT(without_terminal());
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  std::vector<std::string> titles;
  std::string page = "<html>\r\n";
  for (int i = 1; page.size() < 15 * kBlock; ++i) {
    std::string title = "t" + std::to_string(i) + " ";
    for (std::size_t n = (static_cast<std::size_t>(i) * 577) % 1900; title.size() < n;)
      title += static_cast<char>('a' + (title.size() + static_cast<std::size_t>(i)) % 26);
    titles.push_back(title);
    page += link_line(i, title);
  }
  page += "</html>\r\n";
  write_file(work_ / "p.htm", page);
  Outcome r = run({"p.htm"}, {.stdout_to = Stdout::Terminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.err, "");
  EXPECT_SAME_TEXT(r.out, echo(titles));
  EXPECT_FILE_HOLDS(report(), section("p.htm", titles));
}

// A person watching a terminal sees each entry as soon as it is found,
// not when a buffer fills or the page ends: the first entry shows while
// the page is still being written. (The scanner looks at the page a few
// dozen bytes ahead, so a little more of the page follows the entry.)
TEST_P(Faults, TerminalShowsEachEntryAsItIsFound) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: pseudo-terminal";
  SKIP_WITHOUT(without_terminal());
  SKIP_WITHOUT(make_fifo(work_ / "page.fifo"));
  Child child = start({"page.fifo"}, {.stdout_to = Stdout::Terminal, .page_fifo = "page.fifo"});
  std::string first = link_line(1, "first");
  for (int i = 0; i < 50; ++i) first += "<tr><td>-</td></tr>\r\n";
  ASSERT_TRUE(feed(child, first));
  std::string shown;
  EXPECT_TRUE(wait_for_output(child, [&] {
    read_ready(child.reader, shown);
    return shown.find("\r\n") != std::string::npos;
  })) << "the first entry did not show while the page was being written";
  EXPECT_SAME_TEXT(shown, "#1: first\r\n");
  std::string rest = link_line(2, "second");
  ASSERT_TRUE(feed(child, rest));
  close(child.page_fifo);
  child.page_fifo = -1;
  Outcome r = finish(child);
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(shown + r.out, echo({"first", "second"}));
}

// A pipe on standard output gets the echo as the run finds the entries, a
// block at a time, not only once the page ends: while the page is still
// being written, the first entries come through. The echo is more than
// one block (64 KiB) and less than two, so the pipe, which holds 64 KiB,
// takes all that goes out before the page ends without stalling the run.
TEST_P(Faults, PipeGetsTheEchoWhileThePageIsRead) {
  SKIP_WITHOUT(make_fifo(work_ / "page.fifo"));
  Child child = start({"page.fifo"}, {.stdout_to = Stdout::PipeHeld, .page_fifo = "page.fifo"});
  std::vector<std::string> titles = numbered_titles("t", 4000);
  std::string page = page_of(titles);
  ASSERT_TRUE(feed(child, page));
  std::string shown;
  EXPECT_TRUE(wait_for_output(child, [&] {
    read_ready(child.reader, shown);
    return !shown.empty();
  })) << "no echo came while the page was being written";
  close(child.page_fifo);
  child.page_fifo = -1;
  Outcome r = finish(child);
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(shown + r.out, echo(titles));
}

// A page that is still being written (a FIFO held open), interrupted once
// thousands of entries have gone out: out.txt stays byte for byte as it
// was, and the run ends the way the system reports that signal. A bus
// error that `kill` sends while the page is being scanned is such a signal
// too, like any other: the page did not shrink.
TEST_P(Faults, InterruptLeavesTheReportAsItWas) {
  struct Case {
    const char* name;
    int signal;
    int native_status;
    int windows_status;  // -1: not a console event on Windows
  };
  const Case cases[] = {
      {"CtrlC", SIGINT, 128 + SIGINT, 0xc000013a & 0xff},  // STATUS_CONTROL_C_EXIT
      {"Kill", SIGTERM, 128 + SIGTERM, -1},
      {"Hangup", SIGHUP, 128 + SIGHUP, -1},
      {"BusError", SIGBUS, 128 + SIGBUS, -1},
  };
  std::vector<std::string> titles = numbered_titles("t", 60000);
  std::string page = page_of(titles);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (on_windows() && c.windows_status < 0) continue;
    if (kSanitized && c.signal == SIGBUS) continue;
    write_file(report(), kEarlier);
    SKIP_WITHOUT(make_fifo(work_ / "page.fifo"));
    Child child = start({"page.fifo"}, {.page_fifo = "page.fifo"});
    // Once all but what the FIFO itself holds is written, the run has
    // found and echoed most of the entries; the section has outgrown
    // memory and spilled.
    ASSERT_TRUE(feed(child, page));
    ASSERT_TRUE(
        wait_for_output(child, [&] { return fs::file_size(child.out_path) >= echo(titles).size() / 2; }));
    ASSERT_EQ(kill(child.pid, c.signal), 0);
    Outcome r = finish(child);
    EXPECT_EQ(r.status, on_windows() ? c.windows_status : c.native_status);
    EXPECT_SAME_TEXT(r.err, "");
    EXPECT_GE(r.out.size(), echo(titles).size() / 2);
    EXPECT_SAME_TEXT(r.out, echo(titles).substr(0, r.out.size()));
    EXPECT_FILE_HOLDS(report(), kEarlier);
    fs::remove(work_ / "page.fifo");
    only_the_report_is_left();
    if (gave_up_) return;  // a run that hung or spun would with every signal
  }
}

// `nohup threadlist page.htm`: a hangup the caller ignores does not end the
// run, which finishes its section.
TEST_P(Faults, IgnoredHangupStaysIgnored) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: SIGHUP";
  std::vector<std::string> titles = numbered_titles("t", 3000);
  SKIP_WITHOUT(make_fifo(work_ / "page.fifo"));
  Child child = start({"page.fifo"}, {.page_fifo = "page.fifo", .shell = "trap '' HUP && exec \"$@\""});
  std::string page = page_of(titles);
  // Half the page is more than the FIFO holds, so once it is written the
  // tool has read from it: it runs, with the disposition it was given.
  ASSERT_GT(page.size() / 2, std::size_t{64} << 10);
  ASSERT_TRUE(feed(child, std::string_view(page).substr(0, page.size() / 2)));
  ASSERT_EQ(kill(child.pid, SIGHUP), 0);
  ASSERT_TRUE(feed(child, std::string_view(page).substr(page.size() / 2)))
      << "the run stopped reading its page: did the ignored hangup end it?";
  close(child.page_fifo);
  child.page_fifo = -1;
  Outcome r = finish(child);
  EXPECT_EQ(r.status, 0);
  EXPECT_FILE_HOLDS(report(), section("page.fifo", titles));
}

// The hangup that nohup ignores, arriving while the run puts in its
// handlers: just after the hangup's handler went in, before the ignored
// disposition it replaced is back. It must still be ignored.
TEST_P(Faults, IgnoredHangupStaysIgnoredWhileHandlersGoIn) {
  if (on_windows()) GTEST_SKIP() << "not on Windows: SIGHUP";
  if (GetParam().emulated) GTEST_SKIP() << "qemu-user keeps the guest's signal actions to itself";
  SKIP_WITHOUT(without_strace());
  std::vector<std::string> titles = numbered_titles("t", 300);
  write_file(work_ / "page.htm", page_of(titles));
  const std::string nohup = "trap '' HUP && exec \"$@\"";
  // Which of the run's rt_sigaction calls puts in the hangup's handler (a
  // sanitized build's runtime makes calls of its own first).
  Child look =
      start({"page.htm"},
            {.stdout_to = Stdout::DevNull, .shell = nohup, .strace = {"-e", "trace=rt_sigaction"}}, "look");
  ASSERT_EQ(finish(look).status, 0);
  const int hup_call = call_number(strace_log("look"), "rt_sigaction", "rt_sigaction(SIGHUP, {sa_handler=0x");
  ASSERT_GT(hup_call, 0) << "no handler went in for SIGHUP:\n" << same_text::excerpt(read_file(strace_log("look")));
  fs::remove(report());
  Child run = start({"page.htm"},
                    {.stdout_to = Stdout::DevNull,
                     .shell = nohup,
                     .strace = {"-e", "trace=rt_sigaction", "-e",
                                "inject=rt_sigaction:signal=SIGSTOP:when=" + std::to_string(hup_call)}});
  pid_t tool = stopped_tool(run);
  signal_tool(tool, SIGHUP);
  signal_tool(tool, SIGCONT);
  Outcome r = finish(run);
  EXPECT_EQ(r.status, 0);
  EXPECT_FILE_HOLDS(report(), section("page.htm", titles));
}

// A reader that stops reading (`threadlist a.htm | less`) blocks its run,
// but must not hold off other runs on the same out.txt.
TEST_P(Faults, StalledReaderHoldsOffNoOtherRun) {
  std::vector<std::string> stalled_titles = numbered_titles("a", 20000);
  std::vector<std::string> other_titles = numbered_titles("b", 100);
  write_file(work_ / "a.htm", page_of(stalled_titles));
  write_file(work_ / "b.htm", page_of(other_titles));
  Child stalled = start({"a.htm"}, {.stdout_to = Stdout::PipeHeld}, "a");
  // Wait until the pipe is full: the first run is blocked on it, and stays
  // so until the test reads.
  ASSERT_TRUE(wait_for_output(stalled, [&] {
    int queued = 0;
    ioctl(stalled.reader, FIONREAD, &queued);
    return queued >= 60000;
  }));
  // The second run must end while the first is still blocked. One that
  // waits for the first run's lock is seen at once (natively); one that
  // waits otherwise, by the deadline.
  Child other = start({"b.htm"}, {.stdout_to = Stdout::DevNull}, "b");
  int wstatus = 0;
  bool other_ended = false;
  std::string wrong;
  wait_for([&] {
    other_ended = waitpid(other.pid, &wstatus, WNOHANG) == other.pid;
    if (!other_ended && waiting_in(other.pid, "lock")) wrong = "the second run waited for the first run's lock";
    if (!other_ended && wrong.empty() && !runaway(other).empty()) wrong = "the second run: " + runaway(other);
    return other_ended || !wrong.empty();
  });
  if (!other_ended) {
    // Nothing more to learn: the first run ends without being read.
    give_up_on(other, (wrong.empty() ? "the second run waited" : wrong) + " while the first waited on its reader");
    kill(stalled.pid, SIGKILL);
    finish(stalled);
    finish(other);
    return;
  }
  EXPECT_EQ(waitpid(stalled.pid, nullptr, WNOHANG), 0) << "the first run should still be blocked";
  Outcome first = finish(stalled);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(status_of(wstatus), 0);
  EXPECT_SAME_TEXT(first.out, echo(stalled_titles));
  EXPECT_FILE_HOLDS(report(), section("b.htm", other_titles) + section("a.htm", stalled_titles));
}

// Runs that share out.txt each leave their section whole: no section may
// start inside another. The sections spill into spools (about 2 MB each),
// and go into out.txt over several writes.
TEST_P(Faults, ParallelRunsLeaveWholeSections) {
  constexpr int kRuns = 4;
  std::vector<std::string> sections;
  for (int i = 0; i < kRuns; ++i) {
    std::string name = "page" + std::to_string(i) + ".htm";
    std::vector<std::string> titles = numbered_titles(name, 60000);
    write_file(work_ / name, page_of(titles));
    sections.push_back(section(name, titles));
  }
  std::vector<Child> children;
  for (int i = 0; i < kRuns; ++i)
    children.push_back(
        start({"page" + std::to_string(i) + ".htm"}, {.stdout_to = Stdout::DevNull}, std::to_string(i)));
  for (Child& c : children) {
    Outcome r = finish(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_SAME_TEXT(r.err, "");
  }
  std::string all = read_file(report());
  std::vector<bool> seen(kRuns, false);
  for (std::size_t at = 0; at < all.size();) {
    int match = -1;
    for (int i = 0; i < kRuns; ++i)
      if (!seen[i] && all.compare(at, sections[i].size(), sections[i]) == 0) match = i;
    ASSERT_NE(match, -1) << "no whole section starts at byte " << at;
    seen[match] = true;
    at += sections[match].size();
  }
  EXPECT_EQ(seen, std::vector<bool>(kRuns, true));
}

// Many pages at once, as users run the tool over a folder: every page's
// section lands once, whole, in the order the runs finish.
TEST_P(Faults, ManyPagesThroughXargsLeaveOneWholeSectionEach) {
  constexpr int kPages = 200;
  std::map<std::string, std::string> expected;  // the section of each page, by the path in its header
  for (int i = 0; i < kPages; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.htm", i);
    std::vector<std::string> titles = numbered_titles(name, 1 + i % 37);
    write_file(work_ / name, page_of(titles));
    expected[std::string("./") + name] = section(std::string("./") + name, titles);
  }
  // Two hundred runs: under Wine, some 25 s, and more on a busy machine;
  // CTest gives tests under Wine three times as long as others.
  Outcome r = run({}, {.stdout_to = Stdout::DevNull,
                       .shell = "find . -name '*.htm' -print0 | xargs -0 -P 4 -n 1 \"$@\"",
                       .seconds = (on_windows() ? 6 : 2) * kWaitSeconds});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.err, "");
  const std::string all = read_file(report());
  const std::string head = "\r\n*-*-*-*File: ";
  std::set<std::string> seen;
  for (std::size_t at = 0; at < all.size();) {
    ASSERT_EQ(all.compare(at, head.size(), head), 0) << "no section starts at byte " << at;
    std::size_t path_end = all.find("*-*-*-*", at + head.size());
    ASSERT_NE(path_end, std::string::npos);
    std::string path = all.substr(at + head.size(), path_end - at - head.size());
    ASSERT_TRUE(expected.count(path)) << "a section of an unknown page " << path;
    ASSERT_TRUE(seen.insert(path).second) << path << " has two sections";
    ASSERT_EQ(all.compare(at, expected[path].size(), expected[path]), 0) << path << "'s section is not whole";
    at += expected[path].size();
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPages));
}

INSTANTIATE_TEST_SUITE_P(Launchers, Faults, testing::ValuesIn(launchers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
