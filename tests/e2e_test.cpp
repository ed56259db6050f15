// End-to-end runs of the built tool: what it lists and writes, and how it
// answers a bad command line or a file it cannot open.
#include "e2e.h"

#include <functional>

namespace e2e {
namespace {

class EndToEnd : public ToolTest {};

TEST_P(EndToEnd, ListsTheTitlesOfAPage) {
  write_file(work_ / "listing-2.htm", "<html>\r\n" + link_line(1, "First steps") +
                                          "<tr><td><span><a href=\"x\">View</a></span>" + M +
                                          "3\">Skipped</a>\r\n" + link_line(2, "Second go") + "</html>\r\n");
  Outcome r = run({"listing-2.htm"});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.out, "#1: First steps\r\n#2: Second go\r\n");
  EXPECT_SAME_TEXT(r.err, "");
  EXPECT_FILE_HOLDS(report(),
            "\r\n*-*-*-*File: listing-2.htm*-*-*-*\r\n#1: First steps\r\n#2: Second go\r\n\r\n\r\n");
}

TEST_P(EndToEnd, TwoRunsAppendTwoSectionsEachNumberedFromOne) {
  write_file(work_ / "p.htm", link_line(1, "A") + link_line(2, "B"));
  ASSERT_EQ(run({"p.htm"}).status, 0);
  ASSERT_EQ(run({"p.htm"}).status, 0);
  EXPECT_FILE_HOLDS(report(), section("p.htm", {"A", "B"}) + section("p.htm", {"A", "B"}));
}

TEST_P(EndToEnd, PageWithoutLinksAddsHeaderAndTrailerOnly) {
  for (const char* page : {"", "<html>\r\n<body>no threads</body>\r\n"}) {
    write_file(work_ / "none.htm", page);
    fs::remove(report());
    Outcome r = run({"none.htm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_SAME_TEXT(r.out, "");
    EXPECT_FILE_HOLDS(report(), section("none.htm", {}));
    if (gave_up_) return;
  }
}

TEST_P(EndToEnd, PathIsWrittenAsTyped) {
  fs::create_directory(work_ / "sub dir");
  std::string odd = "sub dir/100% sure \xc3\xa9t\xc3\xa9 %s.htm";
  write_file(work_ / odd, link_line(1, "T"));
  Outcome r = run({odd});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.out, echo({"T"}));
  EXPECT_FILE_HOLDS(report(), section(odd, {"T"}));
}

// Windows limits plain paths to 260 characters (MAX_PATH); the tool's
// manifest declares it aware of longer ones, and it opens files through
// the wide API.
TEST_P(EndToEnd, PathLongerThan260CharactersOpens) {
  std::string path;
  for (int level = 0; level < 5; ++level) path += std::string(60, static_cast<char>('a' + level)) + "/";
  fs::create_directories(work_ / path);
  path += "page.htm";
  ASSERT_GT(path.size(), 260u);
  write_file(work_ / path, link_line(1, "Deep"));
  Outcome r = run({path});
  EXPECT_EQ(r.status, 0);
  EXPECT_SAME_TEXT(r.out, echo({"Deep"}));
  EXPECT_FILE_HOLDS(report(), section(path, {"Deep"}));
}

struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const fs::path&)> prepare;  // given the work folder
  std::string stdout_text;                       // "" for the usage message
  std::optional<std::string> report_after;       // nullopt: no report file at all
  Named named = Named::FullPath;                 // how the command line names the tool
};

void nothing(const fs::path&) {}
void earlier_report(const fs::path& w) { write_file(w / "out.txt", kEarlier); }
void page(const fs::path& w) { write_file(w / "p.htm", link_line(1, "T")); }

const ErrorCase kErrorCases[] = {
    {"NoArgument", {}, nothing, "", std::nullopt},
    // The usage message shows the full path however the tool was named,
    // not the name as typed.
    {"NoArgumentNamedBare", {}, nothing, "", std::nullopt, Named::Bare},
    {"NoArgumentNamedByRelativePath", {}, nothing, "", std::nullopt, Named::Relative},
    {"TwoArguments", {"a.htm", "b.htm"}, page, "", std::nullopt},
    {"UnquotedBlanksMakeSeveralArguments", {"my", "page.htm"}, page, "", std::nullopt},
    {"MissingPageCreatesAnEmptyReport", {"missing.htm"}, nothing, "Error opening files!", ""},
    {"MissingPageLeavesTheReportAlone", {"missing.htm"}, earlier_report, "Error opening files!", kEarlier},
    {"DirectoryPageCreatesAnEmptyReport",
     {"dir"},
     [](const fs::path& w) { fs::create_directory(w / "dir"); },
     "Error opening files!",
     ""},
    {"DirectoryPageLeavesTheReportAlone",
     {"dir"},
     [](const fs::path& w) {
       fs::create_directory(w / "dir");
       earlier_report(w);
     },
     "Error opening files!",
     kEarlier},
    {"ReportThatCannotBeOpened",
     {"p.htm"},
     [](const fs::path& w) {
       page(w);
       fs::create_directory(w / "out.txt");
     },
     "Error opening files!",
     std::nullopt},
    {"WildcardIsTakenLiterally",
     {"*.htm"},
     [](const fs::path& w) { write_file(w / "a.htm", link_line(1, "A")); },
     "Error opening files!",
     ""},
};

TEST_P(EndToEnd, ErrorCasesExitWithStatusOne) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    // qemu-user opens the program at the path it is given, and searches no
    // PATH; a bare name given to it would be a relative path, the next row.
    if (GetParam().emulated && c.named == Named::Bare) continue;
    fs::remove_all(work_);
    fs::create_directory(work_);
    c.prepare(work_);
    Outcome r = run(c.args, {.named = c.named});
    EXPECT_EQ(r.status, 1);
    std::string expected =
        c.stdout_text.empty() ? "To run, type: " + GetParam().shown_path + " FILENAME" : c.stdout_text;
    EXPECT_SAME_TEXT(r.out, expected);
    EXPECT_SAME_TEXT(r.err, "");
    if (!c.report_after) {
      EXPECT_TRUE(!fs::exists(report()) || fs::is_directory(report()));
    } else {
      EXPECT_TRUE(fs::is_regular_file(report())) << "out.txt should exist";
      EXPECT_FILE_HOLDS(report(), *c.report_after);
    }
    if (gave_up_) return;
  }
}

TEST_P(EndToEnd, ReadOnlyReportIsAnOpenError) {
  // Root ignores file modes, so root runs the tool as nobody; Wine's
  // prefix would then belong to someone else.
  bool root = geteuid() == 0;
  if (root && on_windows()) GTEST_SKIP() << "not on Windows: running as another user";
  page(work_);
  earlier_report(work_);
  fs::permissions(work_, fs::perms::all);
  fs::permissions(report(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  RunOptions opts;
  opts.as_nobody = root;
  Outcome r = run({"p.htm"}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_SAME_TEXT(r.out, "Error opening files!");
  EXPECT_FILE_HOLDS(report(), kEarlier);
  // The same run with a writable report succeeds: the page itself was
  // readable all along.
  fs::permissions(report(), fs::perms::all);
  EXPECT_EQ(run({"p.htm"}, opts).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Launchers, EndToEnd, testing::ValuesIn(launchers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
