// The network commands of qvcfg against real pondra processes on the line
// A—B—C, where A and C cannot hear each other: B becomes a transport node,
// relays A's announce to C, and answers C's path request for it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

// qvcfg lives next to pondra in the build tree, unless the build names it.
fs::path qvcfg_path() {
#ifdef QVCFG_BIN
  return QVCFG_BIN;
#else
  return fs::path(pondra_path()).parent_path().parent_path() / "tools" / "qvcfg" / "qvcfg";
#endif
}

struct ToolRun {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

struct Station {
  Pondra* proc = nullptr;
  fs::path dir;
  std::string id;  // first 4 bytes of the identity hash, as the node logs them

  std::string door() const { return (dir / "kiss").string(); }
};

class NetCommands : public PondraTest {
 protected:
  void SetUp() override {
    if (!fs::exists(qvcfg_path())) GTEST_SKIP() << "qvcfg is not built at " << qvcfg_path();
  }

  // One qvcfg run to its end; stopped by its pid when it outlives the wait.
  ToolRun qvcfg(const std::vector<std::string>& args) {
    const fs::path out = tree_.root() / fmt::format("qvcfg{}.out", runs_);
    const fs::path err = tree_.root() / fmt::format("qvcfg{}.err", runs_);
    ++runs_;
    std::vector<std::string> argv_s = {"qvcfg"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string prog = qvcfg_path().string();

    ToolRun r;
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int n = ::open("/dev/null", O_RDONLY);
      if (o < 0 || e < 0 || n < 0) ::_exit(127);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    for (;;) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "qvcfg " << fmt::format("{}", fmt::join(args, " ")) << " did not end";
        break;
      }
      std::this_thread::sleep_for(Millis{20});
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // Starts a station of the line with its door on a socket.
  Station station(std::int32_t id) {
    Station s;
    s.dir = node_dir(fmt::format("n{}", id));
    Options o = node(id, s.dir);
    o.env["PONDRA_DOOR"] = "unix";
    s.proc = &start_node(o);
    const auto line = s.proc->wait_message("[qvs] transport id=");
    if (!line) {
      ADD_FAILURE() << "no transport id line\n" << s.proc->transcript();
      return s;
    }
    const auto at = line->find("id=") + 3;
    s.id = line->substr(at, line->find(' ', at) - at);
    return s;
  }

  // The rows of `qvcfg paths` that hold every one of the words.
  std::vector<std::string> path_rows(const Station& s, std::initializer_list<std::string_view> words) {
    const ToolRun r = qvcfg({"paths", s.door()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (const auto& l : split_lines(r.out)) {
      bool all = true;
      for (const auto w : words) all = all && l.find(w) != std::string::npos;
      if (all) rows.push_back(l);
    }
    return rows;
  }

  // Asks until a row with the words shows, or the wait ends.
  std::vector<std::string> wait_path_rows(const Station& s, std::initializer_list<std::string_view> words) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto rows = path_rows(s, words);
      if (!rows.empty() || std::chrono::steady_clock::now() >= deadline) return rows;
      std::this_thread::sleep_for(Millis{500});
    }
  }

  int runs_ = 0;
};

TEST_F(NetCommands, LineThroughATransportNode) {
  ether_.set_links("1 3 off\n");
  // C first, so it is listening when B announces after its boot.
  Station c = station(3);
  Station b = station(2);
  Station a = station(1);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(c.proc->wait_for("[qvs] rx announce peer-fp=" + b.id + " hops=1 ")) << c.proc->transcript();

  const ToolRun transport = qvcfg({"transport", b.door(), "on"});
  EXPECT_EQ(transport.status, 0) << transport.err;
  EXPECT_EQ(transport.out,
            "transport: off → on\n"
            "(this node will now relay other stations' traffic — it spends your\n"
            " airtime and duty budget on packets you have no stake in)\n"
            "(persisted immediately)\n");
  EXPECT_TRUE(b.proc->wait_for("[qvs] transport enabled=true"));

  const ToolRun relay = qvcfg({"relay", b.door()});
  EXPECT_EQ(relay.status, 0) << relay.err;
  EXPECT_EQ(relay.out,
            "hold        : unknown\n"
            "stand-down  : siblings\n"
            "rediscover  : second\n"
            "path-answer : nearest\n"
            "window-cap  : 10000 ms\n");

  // A announces again once its boot burst is over; B now passes it on to C.
  const std::string a_last_tx = "[qvs] tx veldergrid.node (announce broadcast)";
  ASSERT_TRUE(a.proc->wait_for(a_last_tx)) << a.proc->transcript();
  const std::size_t a_mark = a.proc->line_count();
  const ToolRun announce = qvcfg({"announce", a.door(), "now"});
  EXPECT_EQ(announce.status, 0) << announce.err;
  ASSERT_TRUE(c.proc->wait_for("[qvs] rx announce peer-fp=" + a.id + " hops=2 "))
      << c.proc->transcript() << "\n---- B\n"
      << b.proc->transcript();

  const auto two_hops = wait_path_rows(c, {"2 hops", "via " + b.id});
  ASSERT_FALSE(two_hops.empty()) << c.proc->transcript();
  // "  <hash>  2 hops  LoRa ..."
  const std::string hash = two_hops.front().substr(2, 32);

  // C heard B's own announces and A's through B.
  const ToolRun heard = qvcfg({"heard", c.door()});
  EXPECT_EQ(heard.status, 0) << heard.err;
  bool heard_b = false, heard_a = false;
  for (const auto& l : split_lines(heard.out)) {
    if (l.rfind(b.id, 0) == 0 && l.find("announce") != std::string::npos) heard_b = true;
    if (l.rfind(a.id, 0) == 0 && l.find("announce") != std::string::npos) heard_a = true;
  }
  EXPECT_TRUE(heard_b) << heard.out;
  EXPECT_TRUE(heard_a) << heard.out;
  EXPECT_NE(heard.out.find("stored : "), std::string::npos) << heard.out;

  // Renewing forgets the row and asks; B answers from its path table. A
  // cannot hear C, so C asks only once A is quiet, or the two collide at B.
  ASSERT_TRUE(a.proc->wait_for(a_last_tx, kWait, a_mark)) << a.proc->transcript();
  const std::size_t mark = c.proc->line_count();
  const ToolRun renew = qvcfg({"paths", c.door(), "renew", hash});
  EXPECT_EQ(renew.status, 0) << renew.err;
  EXPECT_EQ(renew.out, "forgot the path and asked the network for " + hash + "; `qvcfg paths " + c.door() +
                           "` shows it when it comes\n");
  EXPECT_TRUE(c.proc->wait_for("[pr] requested path to " + hash.substr(0, 8), kWait, mark));
  EXPECT_TRUE(b.proc->wait_for("[pr] answering path request for " + hash.substr(0, 8)))
      << b.proc->transcript();
  EXPECT_FALSE(wait_path_rows(c, {hash, "2 hops", "via " + b.id}).empty()) << c.proc->transcript();
}

}  // namespace
}  // namespace orvane_e2e
