// The ether's directory taken away under running nodes and put back.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

// Waits until the file holds text; false at the deadline.
bool file_holds(const fs::path& p, std::string_view text, Millis deadline = kWait) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    const Bytes b = read_file(p);
    if (std::string(b.begin(), b.end()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string text_of(const fs::path& p) {
  const Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

// A packet no node would send by itself, made unique by its index.
Bytes packet(std::uint8_t index) {
  Bytes p = {0x00, 0x00};
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(0xB0 + i));
  p.push_back(0x00);
  for (int i = 0; i < 40; ++i) p.push_back(static_cast<std::uint8_t>(i * 13 + index));
  return p;
}

class EtherGone : public PondraTest {
 protected:
  struct Node {
    Pondra* proc = nullptr;
    fs::path err;
    std::unique_ptr<Kiss> door;
  };

  Node start_one(std::int32_t id, std::string_view name) {
    Node n;
    const fs::path dir = node_dir(name);
    Options o = node(id, dir);
    o.env["PONDRA_DOOR"] = "unix";
    n.err = dir / "stderr.log";
    o.stderr_path = n.err;
    n.proc = &start_node(o);
    n.door = Kiss::connect_socket(dir / "kiss");
    // The node has taken this host on once it answers.
    const Bytes hello = {tp::DETECT_HANDSHAKE};
    EXPECT_TRUE(n.door && n.door->request(tp::CMD_DETECT, hello)) << n.proc->transcript();
    return n;
  }

  // Sends from a until b's host sees the packet, or the deadline.
  static bool carried(Node& a, Node& b, std::uint8_t index) {
    const Bytes p = packet(index);
    if (!a.door->send(tp::CMD_DATA, p) || !a.door->recv_cmd(tp::CMD_DATA_ACK)) return false;
    while (const auto f = b.door->recv_cmd(tp::CMD_DATA, Millis(10'000))) {
      if (f->data == p) return true;
    }
    return false;
  }
};

TEST_F(EtherGone, NodesAreToldAndComeBackWhenTheDirectoryReturns) {
  Node a = start_one(1, "a");
  Node b = start_one(2, "b");
  ASSERT_FALSE(HasFailure());
  // A packet sent while the other node starts its boot announce is lost to
  // the collision, as on the air: the test's packets go once both are done.
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->proc->wait_for("[qvs] tx veldergrid.node (announce broadcast)")) << n->proc->transcript();
  }
  ASSERT_TRUE(carried(a, b, 1)) << a.proc->transcript() << "\n----\n" << b.proc->transcript();

  const fs::path ether_dir = tree_.root() / "calvor" / ether_.name();
  ASSERT_TRUE(fs::is_directory(ether_dir)) << ether_dir;
  fs::remove_all(ether_dir);
  for (Node* n : {&a, &b}) {
    EXPECT_TRUE(file_holds(n->err, "is gone")) << text_of(n->err);
  }

  fs::create_directory(ether_dir);
  fs::permissions(ether_dir, fs::perms::owner_all, fs::perm_options::replace);
  for (Node* n : {&a, &b}) {
    EXPECT_TRUE(file_holds(n->err, "registered again")) << text_of(n->err);
  }
  ASSERT_FALSE(HasFailure());
  // Said once, however long the directory was away.
  for (Node* n : {&a, &b}) {
    const std::string err = text_of(n->err);
    EXPECT_EQ(err.find("is gone"), err.rfind("is gone")) << err;
  }
  EXPECT_TRUE(carried(a, b, 2)) << a.proc->transcript() << "\n----\n" << b.proc->transcript();
  EXPECT_TRUE(a.proc->running());
  EXPECT_TRUE(b.proc->running());
}

}  // namespace
}  // namespace orvane_e2e
