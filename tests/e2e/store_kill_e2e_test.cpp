// A node killed with SIGKILL while the tool writes its name, its LoRa
// settings and its auth list, and while a host reset saves its duty
// ledger: after every restart each store holds the value from before the
// write or the one written (the written one when the tool saw it
// acknowledged), the node found no record unreadable, and its identity is
// the one it had. bench/store_kill.sh does the same hundreds of times.

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "qvcfg_cases.hpp"

namespace orvane_e2e {
namespace {

// The first line of a run's output that starts with prefix, without it.
std::string after(const Ran& r, std::string_view prefix) {
  for (const std::string& l : r.out)
    if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
  return {};
}

struct Store {
  const char* what;
  // The tool's words that write value v, and the words that read it back.
  std::function<std::vector<std::string>(int v)> write;
  std::vector<std::string> read;
  std::function<std::string(const Ran&)> value;
  std::function<std::string(int v)> expected;
};

class StoreKill : public ToolOnOneNode {
 protected:
  Ran tool(const std::vector<std::string>& words) {
    return qvcfg(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  }

  // The boot's lines that tell of a record the node could not read.
  void expect_clean_boot(int boot) {
    for (const std::string& l : node_->lines()) {
      EXPECT_EQ(l.find("invalid —"), std::string::npos) << "boot " << boot << ": " << l;
      EXPECT_EQ(l.find("unreadable"), std::string::npos) << "boot " << boot << ": " << l;
    }
  }
};

TEST_F(StoreKill, EveryStoreIsOldOrNewAfterAKillMidWrite) {
  const std::vector<Store> stores = {
      {"name",
       [](int v) {
         return std::vector<std::string>{"name", "set", fmt::format("k{}", v)};
       },
       {"name", "get"},
       [](const Ran& r) { return after(r, "name: "); },
       [](int v) { return fmt::format("k{}", v); }},
      {"lora",
       [](int v) {
         return std::vector<std::string>{"set", "--freq-hz", std::to_string(869'450'000 + (v % 6) * 25'000)};
       },
       {"get"},
       [](const Ran& r) { return after(r, "freq    : ").substr(0, 9); },
       [](int v) { return std::to_string(869'450'000 + (v % 6) * 25'000); }},
      {"auth",
       [](int v) {
         return std::vector<std::string>{"auth", "add", fmt::format("{:032x}", v)};
       },
       {"auth", "list"},
       [](const Ran& r) { return r.out.empty() ? std::string() : r.out.back(); },
       [](int v) { return fmt::format("{:032x}", v); }},
  };

  start();
  std::vector<std::string> known;
  for (const Store& s : stores) {
    const Ran r = tool(s.read);
    ASSERT_TRUE(r.exit.ok(0)) << describe(r);
    known.push_back(s.value(r));
  }
  const Ran first_addr = tool({"addr"});
  const std::string identity = after(first_addr, "identity fp       : ").substr(0, 32);
  ASSERT_EQ(identity.size(), 32u) << describe(first_addr);

  // How long after the write starts the node dies: from before the tool
  // has connected to after it has its answer.
  const int delays_ms[] = {0, 15, 40, 80, 130, 200, 300, 450, 700};
  int boot = 1;
  for (int round = 0; round < static_cast<int>(std::size(delays_ms)); ++round) {
    const std::size_t si = static_cast<std::size_t>(round) % stores.size();
    const Store& s = stores[si];
    const int v = 100 + round;
    Options w;
    w.program = qvcfg_path();
    const auto words = s.write(v);
    w.args = {words.front(), port()};
    w.args.insert(w.args.end(), words.begin() + 1, words.end());
    w.env["QVCFG_TIMEOUT_MS"] = "20000";
    Pondra& writer = PondraTest::start(w);
    std::this_thread::sleep_for(Millis(delays_ms[round]));
    ASSERT_TRUE(node_->signal(SIGKILL));
    ASSERT_TRUE(node_->wait_exit());
    const auto wrote = writer.wait_exit();
    ASSERT_TRUE(wrote) << s.what << ": the tool still runs";

    start();
    ++boot;
    expect_clean_boot(boot);
    const Ran r = tool(s.read);
    ASSERT_TRUE(r.exit.ok(0)) << describe(r);
    const std::string now = s.value(r);
    if (wrote->ok(0)) {
      EXPECT_EQ(now, s.expected(v)) << s.what << " acknowledged, then lost (kill after " << delays_ms[round]
                                    << " ms)";
    } else {
      EXPECT_TRUE(now == known[si] || now == s.expected(v))
          << s.what << " is '" << now << "', neither '" << known[si] << "' nor '" << s.expected(v)
          << "' (kill after " << delays_ms[round] << " ms)";
    }
    known[si] = now;
    EXPECT_EQ(after(tool({"addr"}), "identity fp       : ").substr(0, 32), identity) << "boot " << boot;
  }

  // A host reset saves the duty ledger before the process ends; a kill
  // while the next boot's announce goes out leaves it readable.
  ASSERT_TRUE(tool({"announce", "now"}).exit.ok(0));
  ASSERT_TRUE(node_->wait_for("(announce broadcast)"));
  ASSERT_TRUE(tool({"reboot"}).exit.ok(0));
  const auto reset = node_->wait_exit();
  ASSERT_TRUE(reset && reset->ok(0)) << node_->transcript();
  ASSERT_TRUE(fs::exists(dir_ / "state" / "kv" / "10"));
  start();
  ASSERT_TRUE(node_->signal(SIGKILL));
  ASSERT_TRUE(node_->wait_exit());
  start();
  expect_clean_boot(boot + 2);
  const Ran duty = tool({"duty", "get"});
  ASSERT_TRUE(duty.exit.ok(0)) << describe(duty);
  EXPECT_NE(after(duty, "airtime    : ").rfind("0.000 s", 0), 0u) << "the saved airtime was lost";
}

}  // namespace
}  // namespace orvane_e2e
