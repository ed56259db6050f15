// The README's recipe for many machines, run for real: GNU parallel over
// ssh to two logins, which stand in for two machines, of an sshd that the
// test starts on 127.0.0.1 with a port and keys of its own, over a few
// hundred pages. The recipe is taken from the README as it stands, with
// /srv/ moved into the test's folder. Each page's section must be in the
// gathered out.txt whole and exactly once, and each login must have
// listed some of them.
#include "../same_text.h"
#include "run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <thread>

namespace release {
namespace {

const fs::path kSource = THREADLIST_SOURCE_DIR;
const char* const kMachines[] = {"machine-a", "machine-b"};

// A port that nothing listens on just now.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The sshd, from the suite's start to its end, also when a test fails; it
// dies with this program if that is killed.
class ManyMachines : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline pid_t sshd = -1;
  static inline int port = -1;
  static inline std::string setup_error;

  static void SetUpTestSuite() {
    dir = fresh_folder("machines");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "home");
    fs::create_symlink(fs::canonical(THREADLIST_BIN), dir / "bin/threadlist");
    for (const char* key : {"host_key", "user_key"}) {
      Result r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", (dir / key).string()}, dir);
      if (r.status != 0) {
        setup_error = "ssh-keygen: " + r.out + r.err;
        return;
      }
    }
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    spit(dir / "known_hosts", "threadlist-test-sshd " + slurp(dir / "host_key.pub"));
    port = free_port();
    std::string d = dir.string();
    // Remote commands find the tool on the PATH, as on a machine where it
    // is installed, and have a home of the test's own: the shell that
    // sshd starts reads the home's startup files, and this machine's own
    // (root's, say) could set up anything, slowly.
    spit(dir / "sshd_config", "Port " + std::to_string(port) +
                                  "\nListenAddress 127.0.0.1\nHostKey " + d + "/host_key\nAuthorizedKeysFile " + d +
                                  "/authorized_keys\nPidFile " + d + "/sshd.pid\nStrictModes no\nUsePAM no\n"
                                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\nSetEnv PATH=" +
                                  d + "/bin:/usr/bin:/bin HOME=" + d + "/home\n");
    const passwd* me = getpwuid(geteuid());
    spit(dir / "ssh_config", std::string("Host machine-a machine-b\n  HostName 127.0.0.1\n  Port ") +
                                 std::to_string(port) + "\n  User " + (me ? me->pw_name : "root") +
                                 "\n  IdentityFile " + d + "/user_key\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                 d + "/known_hosts\n  HostKeyAlias threadlist-test-sshd\n"
                                 "  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n");
    // sshd run as root wants its privilege separation folder.
    if (geteuid() == 0) fs::create_directories("/run/sshd");
    sshd = start({THREADLIST_SSHD, "-D", "-e", "-f", (dir / "sshd_config").string()}, dir, dir / "sshd.out",
                 dir / "sshd.log", true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port)) {
      if (std::chrono::steady_clock::now() > deadline || waitpid(sshd, nullptr, WNOHANG) != 0) {
        setup_error = "sshd did not start: " + slurp(dir / "sshd.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static void TearDownTestSuite() {
    if (sshd > 0) {
      kill(sshd, SIGTERM);
      wait_for(sshd);
      sshd = -1;
    }
    fs::remove_all(dir);
  }

  void SetUp() override { ASSERT_EQ(setup_error, ""); }
};

// The README's recipe: the first shell block after "## Many machines".
std::vector<std::string> recipe() {
  std::istringstream readme(slurp(kSource / "README.md"));
  std::vector<std::string> lines;
  std::string line;
  bool section = false, block = false;
  while (std::getline(readme, line)) {
    if (line.rfind("## ", 0) == 0) section = line == "## Many machines";
    if (!section) continue;
    if (line.rfind("```", 0) == 0) {
      if (block) break;
      block = true;
    } else if (block) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The section one page gets on its own.
std::string section_of(const fs::path& page) {
  fs::path alone = fresh_folder("alone");
  Result r = run({THREADLIST_BIN, page.string()}, alone);
  EXPECT_EQ(r.status, 0) << page;
  std::string section = slurp(alone / "out.txt");
  fs::remove_all(alone);
  return section;
}

TEST_F(ManyMachines, ReadmeRecipeListsEveryPageOnceOverSsh) {
  // 300 pages, of 0 to 12 titles, some in a folder and some with a blank
  // in the name.
  fs::path pages = dir / "srv/pages";
  fs::create_directories(pages / "older threads");
  std::vector<fs::path> all;
  for (int i = 0; i < 300; ++i) {
    fs::path page = pages / (i % 3 == 0 ? "older threads" : "") / ("page " + std::to_string(i) + ".htm");
    std::string bytes = "<html><body><table>\n";
    for (int t = 0; t < i % 13; ++t)
      bytes += "<tr><td><a href=\"showthread.php?t=" + std::to_string(i * 100 + t) + "\">Page " + std::to_string(i) +
               ", thread " + std::to_string(t) + "</a></td></tr>\n";
    spit(page, bytes + "</table></body></html>\n");
    all.push_back(page);
  }
  std::map<std::string, std::string> expected;  // header line -> section
  for (const fs::path& page : all) expected["*-*-*-*File: " + page.string() + "*-*-*-*"] = section_of(page);

  std::vector<std::string> lines = recipe();
  ASSERT_FALSE(lines.empty()) << "no recipe under \"## Many machines\" in README.md";
  setenv("PARALLEL_SSH", ("ssh -F " + (dir / "ssh_config").string()).c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);  // parallel's own files
  for (std::string line : lines) {
    const std::string srv = (dir / "srv").string() + "/";
    for (std::size_t at = 0; (at = line.find("/srv/", at)) != std::string::npos; at += srv.size())
      line.replace(at, 5, srv);
    Result r = run({"bash", "-c", line}, dir);
    ASSERT_EQ(r.status, 0) << line << "\n"
                           << same_text::excerpt(r.out) << same_text::excerpt(r.err)
                           << same_text::excerpt(slurp(dir / "sshd.log"));
  }
  for (const char* machine : kMachines) {
    fs::path own = dir / "srv/runs" / machine / "out.txt";
    EXPECT_TRUE(fs::exists(own) && fs::file_size(own) > 0) << machine << " listed no page";
  }

  // out.txt is every page's section, each whole, once.
  std::string gathered = slurp(dir / "out.txt");
  std::map<std::string, int> seen;
  const std::string head = "\r\n*-*-*-*File: ";
  for (std::size_t at = 0; at < gathered.size();) {
    ASSERT_EQ(gathered.compare(at, head.size(), head), 0) << "no section begins at byte " << at;
    std::size_t end = gathered.find("*-*-*-*\r\n", at + head.size());
    ASSERT_NE(end, std::string::npos) << "a section's header without its end at byte " << at;
    std::string header = gathered.substr(at + 2, end + 7 - (at + 2));
    auto it = expected.find(header);
    ASSERT_NE(it, expected.end()) << "a section of no page: " << header;
    ASSERT_EQ(gathered.compare(at, it->second.size(), it->second), 0) << "not whole: " << header;
    ++seen[header];
    at += it->second.size();
  }
  for (const auto& [header, section] : expected) EXPECT_EQ(seen[header], 1) << header;
}

}  // namespace
}  // namespace release
