// What a user downloads: the release folder, its SHA256SUMS, and each
// Linux archive unpacked into an otherwise empty folder and run there with
// chroot, natively or under a static qemu-user copied in beside it. In
// that root there is no C library, no /proc, no /tmp and no /etc: a
// binary that needed any of them would fail here. It must list every page
// byte for byte as this build's own native binary does, and give the
// same messages.
#include "../same_text.h"
#include "run.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace release {
namespace {

struct Arch {
  std::string name;
  std::string qemu;  // the static qemu-user program; empty for the native one
  bool emulated = false;
};
void PrintTo(const Arch& a, std::ostream* os) { *os << a.name; }

// THREADLIST_ARCHES: "amd64=,arm64=/usr/bin/qemu-aarch64-static,...",
// from cmake/architectures.txt. An emulated one whose qemu-user-static
// program is missing has "arm64=!qemu-aarch64-static".
std::vector<Arch> arches() {
  std::vector<Arch> all;
  std::istringstream list(THREADLIST_ARCHES);
  std::string item;
  while (std::getline(list, item, ',')) {
    auto eq = item.find('=');
    std::string qemu = item.substr(eq + 1);
    all.push_back({item.substr(0, eq), qemu, !qemu.empty()});
  }
  return all;
}

const std::string kVersion = THREADLIST_VERSION;
const fs::path kReleaseDir = THREADLIST_RELEASE_DIR;
const fs::path kSource = THREADLIST_SOURCE_DIR;

std::string archive_name(const std::string& arch) { return "threadlist-" + kVersion + "-" + arch + "-linux"; }

TEST(ReleaseFolder, HoldsEveryPackageAndItsChecksum) {
  std::set<std::string> expected = {"SHA256SUMS", "threadlist-" + kVersion + "-windows-x86_64.zip"};
  for (const Arch& a : arches()) {
    expected.insert(archive_name(a.name) + ".tar.gz");
    expected.insert("threadlist_" + kVersion + "_" + a.name + ".deb");
  }
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(kReleaseDir)) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, expected);

  // SHA256SUMS names every other file once, in order.
  std::istringstream sums(slurp(kReleaseDir / "SHA256SUMS"));
  std::vector<std::string> listed;
  std::string line;
  while (std::getline(sums, line)) {
    ASSERT_GT(line.size(), 66u) << line;
    EXPECT_EQ(line.substr(64, 2), "  ") << line;
    listed.push_back(line.substr(66));
  }
  expected.erase("SHA256SUMS");
  EXPECT_EQ(listed, std::vector<std::string>(expected.begin(), expected.end()));

  Result check = run({"sha256sum", "--check", "--strict", "SHA256SUMS"}, kReleaseDir);
  EXPECT_EQ(check.status, 0) << same_text::excerpt(check.out) << same_text::excerpt(check.err);
}

// The pages both runs list: the sample page, the fuzzing corpus (pages of
// every odd kind the scanner has met), and a few made here.
std::map<std::string, std::string> pages() {
  std::map<std::string, std::string> all;
  all["forum-page.htm"] = slurp(kSource / "examples/forum-page.htm");
  for (const auto& entry : fs::directory_iterator(kSource / "tests/fuzz/corpus"))
    all["corpus-" + entry.path().filename().string()] = slurp(entry.path());
  auto link = [](const std::string& title) { return "<a href=\"showthread.php?t=7\">" + title + "</a>"; };
  // A section over 1 MiB, which goes through a spool file on its way into
  // out.txt.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "<td>" + link("Thread number " + std::to_string(i) + " of the big page") + "\n";
  all["made-big.htm"] = big;
  // CR LF and lone CRs, a passed-over View line, a link past the first
  // 2047-byte piece, a NUL that ends a piece, bytes above 127, and a
  // Ctrl-Z that ends the page.
  all["made-text.htm"] = link("one") + "\r\n" + link("t\rwo") + " >View</a></span>\n" + std::string(3000, 'x') +
                         link("far") + "\n" + link("n") + std::string(1, '\0') + link("after nul") + "\n" +
                         link("caf\xc3\xa9 \xff") + "\n" + link("last") + "\x1a" + link("never") + "\n";
  all["made-empty.htm"] = "";
  return all;
}

class ArchiveRun : public ::testing::TestWithParam<Arch> {};

// In the empty root, with chroot (through a user namespace where this is
// not root): the command after the root's path runs inside it, in /.
std::vector<std::string> in_root(const fs::path& root, const Arch& arch, std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (geteuid() != 0) argv = {"unshare", "--map-root-user"};
  argv.insert(argv.end(), {"chroot", root.string()});
  if (arch.emulated) argv.push_back("/qemu-user-static");
  std::string tool = "/" + archive_name(arch.name) + "/threadlist";
  argv.push_back(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST_P(ArchiveRun, ListsPagesAsTheNativeBuildInAnEmptyRoot) {
  const Arch& arch = GetParam();
  ASSERT_NE(arch.qemu.substr(0, 1), "!") << arch.qemu.substr(1) << " not found: install qemu-user-static";
  const std::string name = archive_name(arch.name);
  fs::path root = fresh_folder("root-" + arch.name);
  fs::path native = fresh_folder("native-" + arch.name);

  // One folder, with the binary, the man page, README.md and LICENSE.
  Result unpack = run({"tar", "-xzf", (kReleaseDir / (name + ".tar.gz")).string(), "-C", root.string()}, "/");
  ASSERT_EQ(unpack.status, 0) << same_text::excerpt(unpack.err);
  std::set<std::string> top, inside;
  for (const auto& e : fs::directory_iterator(root)) top.insert(e.path().filename().string());
  ASSERT_EQ(top, std::set<std::string>{name});
  for (const auto& e : fs::directory_iterator(root / name)) inside.insert(e.path().filename().string());
  EXPECT_EQ(inside, (std::set<std::string>{"LICENSE", "README.md", "threadlist", "threadlist.1"}));
  EXPECT_FILE_HOLDS(root / name / "README.md", slurp(kSource / "README.md"));
  EXPECT_FILE_HOLDS(root / name / "LICENSE", slurp(kSource / "LICENSE"));
  EXPECT_FILE_HOLDS(root / name / "threadlist.1", slurp(kSource / "docs/threadlist.1"));
  EXPECT_NE(fs::status(root / name / "threadlist").permissions() & fs::perms::others_exec, fs::perms::none);
  if (arch.emulated) fs::copy_file(arch.qemu, root / "qemu-user-static");

  // The messages, before any out.txt exists. In the root there is no
  // /proc to find the executable by, and the usage message shows argv[0]
  // instead; the tool is started by its absolute path, so that is the
  // path of the executable either way (qemu-user answers /proc/self/exe
  // itself, with the same path).
  const std::string usage = "To run, type: /" + name + "/threadlist FILENAME";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool makes_report;
  };
  const Case cases[] = {
      {{}, usage, false},
      {{"a.htm", "b.htm"}, usage, false},
      {{"no-such-page.htm"}, "Error opening files!", true},
      {{name}, "Error opening files!", true},  // a directory
  };
  for (const Case& c : cases) {
    Result r = run(in_root(root, arch, c.args), "/");
    EXPECT_EQ(r.status, 1) << shown(c.args);
    EXPECT_SAME_TEXT(r.out, c.out) << shown(c.args);
    EXPECT_SAME_TEXT(r.err, "") << shown(c.args);
    EXPECT_EQ(fs::exists(root / "out.txt"), c.makes_report) << shown(c.args);
    if (fs::exists(root / "out.txt")) {
      EXPECT_EQ(fs::file_size(root / "out.txt"), 0u) << shown(c.args);
    }
  }
  fs::remove(root / "out.txt");

  // Every page, by the same relative name in both places, each run's
  // status, standard output and standard error the same, and out.txt at
  // the end.
  fs::create_directory(root / "pages");
  fs::create_directory(native / "pages");
  for (const auto& [page, bytes] : pages()) {
    spit(root / "pages" / page, bytes);
    spit(native / "pages" / page, bytes);
  }
  int differing = 0;
  for (const auto& [page, bytes] : pages()) {
    std::string arg = "pages/" + page;
    Result want = run({THREADLIST_BIN, arg}, native);
    Result got = run(in_root(root, arch, {arg}), "/");
    bool same = got.status == want.status && got.out == want.out && got.err == want.err;
    if (!same && ++differing <= 5)
      ADD_FAILURE() << arg << ": status " << got.status << " (native " << want.status << "), stdout "
                    << got.out.size() << " bytes (native " << want.out.size() << "), stderr \"" << got.err
                    << "\" (native \"" << want.err << "\")";
  }
  EXPECT_EQ(differing, 0) << "pages listed otherwise than natively";
  std::string want_report = slurp(native / "out.txt");
  EXPECT_GT(want_report.size(), 1u << 20);
  EXPECT_TRUE(slurp(root / "out.txt") == want_report)
      << "out.txt differs: " << fs::file_size(root / "out.txt") << " bytes, native " << want_report.size();
  fs::remove_all(root);
  fs::remove_all(native);
}

INSTANTIATE_TEST_SUITE_P(Linux, ArchiveRun, ::testing::ValuesIn(arches()),
                         [](const ::testing::TestParamInfo<Arch>& info) { return info.param.name; });

}  // namespace
}  // namespace release
