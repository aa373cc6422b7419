// The node's identity lists, mailbox rules, name, page and status page set
// over the door of a running node: what the node stores comes back after a
// restart, what it keeps only in memory does not, and the Wi-Fi and mesh
// settings, which the simulator has no room for, are refused and read as
// the zero record. `qvcfg name` sets and reads the name on the same node.

#include <fmt/format.h>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

Bytes hash(std::uint8_t tag) { return Bytes(16, tag); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const std::string kName = "Hill \xC4\x81";

Bytes default_page(std::string_view name) {
  // Appended piece by piece: GCC 12 at -O3 takes `"..." + std::string` for
  // an overlapping copy (-Wrestrict).
  std::string page(">");
  page += name;
  page +=
      "\n\nAutomated public Orvane node. No operator monitors this link.\n\n"
      "Conditions of use: best-effort relay. Be considerate of the shared airtime.";
  return text(page);
}

class Lists : public PondraTest {
 protected:
  void start() {
    if (dir_.empty()) dir_ = node_dir("lists");
    Options o = node(1, dir_);
    o.env["PONDRA_DOOR"] = "unix";
    proc_ = &start_node(o);
    door_ = Kiss::connect_socket(dir_ / "kiss");
    ASSERT_TRUE(door_);
    const std::uint8_t hello[] = {tp::DETECT_HANDSHAKE};
    ASSERT_TRUE(door_->request(tp::CMD_DETECT, hello)) << proc_->transcript();
  }

  // Ends the node by the host's reset and lets the door go.
  void reset() {
    const std::uint8_t guard[] = {tp::RESET_GUARD};
    const auto reply = door_->request(tp::CMD_RESET_REQ, guard);
    ASSERT_TRUE(reply) << proc_->transcript();
    const auto exit = proc_->wait_exit();
    ASSERT_TRUE(exit && exit->ok(0)) << proc_->transcript();
    door_.reset();
  }

  // The reply frame as [command byte][data], so a refusal shows as 0x90.
  Bytes ask(std::uint8_t cmd, const Bytes& data = {}) {
    const auto r = door_->request(cmd, data);
    if (!r) {
      ADD_FAILURE() << fmt::format("no reply to 0x{:02x}\n", cmd) << proc_->transcript();
      return {};
    }
    return cat({{r->cmd}, r->data});
  }

  static Bytes reply(std::uint8_t cmd, const Bytes& data = {}) { return cat({{cmd}, data}); }
  static Bytes refused(std::uint8_t code) { return {tp::CMD_REFUSED, code}; }

  Ran qvcfg(std::vector<std::string> words) {
    Options o;
    o.program = qvcfg_path();
    o.args = std::move(words);
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    auto r = run(std::move(o));
    return r ? *r : Ran{};
  }

  fs::path dir_;
  Pondra* proc_ = nullptr;
  std::unique_ptr<Kiss> door_;
};

TEST_F(Lists, StoredSettingsSurviveARestartAndTheRestDoesNot) {
  start();
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(ask(tp::CMD_AUTH_ADD, hash(0xA1)), reply(tp::CMD_AUTH_ADD, hash(0xA1)));
  EXPECT_EQ(ask(tp::CMD_MGMT_ACL, cat({{1}, hash(0xB1)})), reply(tp::CMD_MGMT_ACL, {1}));
  EXPECT_EQ(ask(tp::CMD_NODE_OPT, {2, 2, 1}), reply(tp::CMD_NODE_OPT, {2, 2, 1}));
  EXPECT_EQ(ask(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0xC1)})),
            reply(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0xC1)})));
  EXPECT_EQ(ask(tp::CMD_NODE_OPT, {1, 0}), reply(tp::CMD_NODE_OPT, {1, 0}));
  EXPECT_EQ(ask(tp::CMD_STATUS_PAGE, {1, 1}), reply(tp::CMD_STATUS_PAGE, {1, 1}));
  EXPECT_EQ(ask(tp::CMD_PAGE_SLOTS, {0}), reply(tp::CMD_PAGE_SLOTS, {0}));
  // Kept only until the next boot.
  EXPECT_EQ(ask(tp::CMD_DUTY_GATE, {2}), reply(tp::CMD_DUTY_GATE, {2}));
  // No room for these on the simulator.
  EXPECT_EQ(ask(tp::CMD_WIFI_SSID, text("net")), refused(3));
  EXPECT_EQ(ask(tp::CMD_WIFI_ENABLE, {1}), refused(2));
  EXPECT_EQ(ask(tp::CMD_MESH_ENABLE, {1}), refused(3));
  EXPECT_EQ(ask(tp::CMD_WIFI_CONFIG), reply(tp::CMD_WIFI_CONFIG, Bytes(101, 0)));
  door_.reset();

  // The tool names the node; the generated page follows the name.
  const Ran set = qvcfg({"name", (dir_ / "kiss").string(), "set", "Hill", "\xC4\x81"});
  EXPECT_TRUE(set.exit.ok(0)) << describe(set) << proc_->transcript();
  ASSERT_FALSE(set.out.empty()) << describe(set);
  EXPECT_EQ(set.out[0], "name: " + kName);
  EXPECT_TRUE(proc_->wait_for("[cfg] node name set (7 B)")) << proc_->transcript();

  door_ = Kiss::connect_socket(dir_ / "kiss");
  ASSERT_TRUE(door_);
  EXPECT_EQ(ask(tp::CMD_PAGE_GET), reply(tp::CMD_PAGE_GET, default_page(kName)));
  reset();
  ASSERT_FALSE(HasFatalFailure());

  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(proc_->wait_for("[cfg] boot node name set by operator (7 B)")) << proc_->transcript();
  EXPECT_TRUE(proc_->wait_for("[auth] boot n=1 keys (nvs)")) << proc_->transcript();
  EXPECT_EQ(ask(tp::CMD_AUTH_LIST), reply(tp::CMD_AUTH_LIST, hash(0xA1)));
  EXPECT_EQ(ask(tp::CMD_MGMT_ACL, {0}), reply(tp::CMD_MGMT_ACL, cat({{1}, hash(0xB1)})));
  EXPECT_EQ(ask(tp::CMD_NODE_OPT, {2}), reply(tp::CMD_NODE_OPT, {2, 2, 1}));
  EXPECT_EQ(ask(tp::CMD_NODE_OPT, {3}), reply(tp::CMD_NODE_OPT, cat({{3, 1}, hash(0xC1)})));
  EXPECT_EQ(ask(tp::CMD_NODE_OPT, {4}), reply(tp::CMD_NODE_OPT, {4, 0}));
  EXPECT_EQ(ask(tp::CMD_NODE_OPT, {1}), reply(tp::CMD_NODE_OPT, {1, 0}));
  EXPECT_EQ(ask(tp::CMD_STATUS_PAGE), reply(tp::CMD_STATUS_PAGE, {1, 1}));
  EXPECT_EQ(ask(tp::CMD_PAGE_GET), reply(tp::CMD_PAGE_GET, default_page(kName)));
  EXPECT_EQ(ask(tp::CMD_DUTY_GATE), reply(tp::CMD_DUTY_GATE, {1}));
  EXPECT_EQ(ask(tp::CMD_WIFI_SSID), reply(tp::CMD_WIFI_SSID));
  EXPECT_EQ(ask(tp::CMD_MESH_ENABLE), reply(tp::CMD_MESH_ENABLE, {0}));

  // A page of the host's own replaces the generated one for good.
  EXPECT_EQ(ask(tp::CMD_PAGE_SET, text("> mine")), reply(tp::CMD_PAGE_SET, {0, 6}));
  door_.reset();
  const Ran get = qvcfg({"name", (dir_ / "kiss").string()});
  EXPECT_TRUE(get.exit.ok(0)) << describe(get);
  EXPECT_EQ(get.out, std::vector<std::string>{"name: " + kName}) << describe(get);
  const Ran bad = qvcfg({"name", (dir_ / "kiss").string(), "set", std::string(33, 'n')});
  EXPECT_TRUE(bad.exit.ok(1)) << describe(bad);
  door_ = Kiss::connect_socket(dir_ / "kiss");
  ASSERT_TRUE(door_);
  reset();
  ASSERT_FALSE(HasFatalFailure());

  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ask(tp::CMD_NODE_NAME, text("Ridge")), reply(tp::CMD_NODE_NAME, text("Ridge")));
  EXPECT_EQ(ask(tp::CMD_PAGE_GET), reply(tp::CMD_PAGE_GET, text("> mine")));
}

}  // namespace
}  // namespace orvane_e2e
