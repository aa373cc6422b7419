// The mailbox between two real pondra nodes, at SF5 and 500 kHz with the
// event-driven wait: A writes to B with qvcfg send, B's host reads its
// mailbox with qvcfg mbox, and B's rules decide who may write and who may
// ask it for its mailbox from afar. The greeting rides on the same pair.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "boot_burst.hpp"
#include "host_link.hpp"
#include "node_store.hpp"
#include "orvane_core/hex.hpp"
#include "orvane_id/identity.hpp"
#include "orvane_id/softcrypto.hpp"
#include "orvane_link/token.hpp"
#include "orvane_packet/header.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "orvane_tarvik_proto/lora_config.hpp"
#include "pondra_harness.hpp"
#include "station.hpp"

namespace orvane_e2e {
namespace {

using namespace host_link;

struct Node {
  Options options;
  Pondra* proc = nullptr;
  fs::path dir;
  Hash16 identity{};
  std::array<std::uint8_t, 64> public_key{};
  Hash16 delivery{};

  std::string port() const { return (dir / "kiss").string(); }
};

using orvane_core::hex;

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

class Mailbox : public PondraTest {
 protected:
  void start(Node& n, std::int32_t id) {
    n.dir = node_dir(fmt::format("n{}", id));
    n.options = node(id, n.dir);
    fast_socket_node(n.options, n.dir);
    n.proc = &start_node(n.options);
    const auto stored = stored_identity(n.dir);
    ASSERT_TRUE(stored) << n.proc->transcript();
    const orvane_id::Identity& ident = *stored;
    n.identity = ident.hash();
    n.public_key = ident.public_key();
    n.delivery = destination_of("vesk.delivery", n.identity);
  }

  Ran qvcfg(const Node& n, const std::string& sub, std::vector<std::string> words) {
    Options o;
    o.program = qvcfg_path();
    o.args = {sub, n.port()};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.env["QVCFG_TIMEOUT_MS"] = "20000";
    auto r = run(std::move(o));
    return r ? *r : Ran{};
  }

  // Runs qvcfg and expects it to succeed; answers its output lines.
  std::vector<std::string> ok(const Node& n, const std::string& sub, std::vector<std::string> words) {
    const Ran r = qvcfg(n, sub, words);
    EXPECT_TRUE(r.exit.ok(0)) << "qvcfg " << sub << " " << fmt::format("{}", fmt::join(words, " ")) << "\n"
                              << describe(r) << "\n"
                              << n.proc->transcript();
    return r.out;
  }

  // Each node announces until the other has heard its delivery destination.
  void meet(Node& a, Node& b) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const std::string heard = "[qvs] rx announce peer-fp=" + hex4(from->identity);
      bool got = false;
      for (int round = 0; round < 4 && !got; ++round) {
        ok(*from, "announce", {"now"});
        got = to->proc
                  ->wait_for(
                      [&](const std::string& l) {
                        return l.find(heard) != std::string::npos && l.find("kind=vesk") != std::string::npos;
                      },
                      Millis{15'000})
                  .has_value();
      }
      ASSERT_TRUE(got) << to->proc->transcript();
    }
  }

  std::vector<std::string> count(const Node& n) { return ok(n, "mbox", {"count"}); }

  // A message from A to B, waited for until the node says it was proved.
  void send(const Node& a, const Node& b, const std::string& text) {
    const auto out = ok(a, "send", {hex(b.delivery), text});
    EXPECT_TRUE(has_line(out, "delivered: the recipient proved it"))
        << fmt::format("{}", fmt::join(out, "\n"));
  }

  // Single-packet data for b's delivery destination holding an envelope
  // from `source` with a signature of zeros, as the host injects it.
  static Bytes forged_packet(const Node& b, const Hash16& source, std::string_view content) {
    Bytes env(b.delivery.begin(), b.delivery.end());
    env.insert(env.end(), source.begin(), source.end());
    env.insert(env.end(), 64, 0x00);
    // [float64 time, bin title, bin content, {}]
    const Bytes head = {0x94, 0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0, 0, 0, 0xC4, 0x00, 0xC4};
    env.insert(env.end(), head.begin(), head.end());
    env.push_back(static_cast<std::uint8_t>(content.size()));
    env.insert(env.end(), content.begin(), content.end());
    env.push_back(0x80);
    const Bytes plain(env.begin() + 16, env.end());

    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x5E);
    const orvane_id::softcrypto::EphemeralX25519 e(secret);
    const auto pub = e.public_key();
    const auto shared = e.compute_shared(std::span<const std::uint8_t, 64>(b.public_key).first<32>());
    std::array<std::uint8_t, 64> keys{};
    ol::hkdf_sha256(shared->span(), b.identity, keys);
    std::array<std::uint8_t, 16> iv{};
    iv.fill(0x17);
    Bytes data(pub.begin(), pub.end());
    Bytes tok(plain.size() + 64);
    tok.resize(*ol::token_encrypt(std::span(keys).first<32>(), std::span(keys).last<32>(), iv, plain, tok));
    data.insert(data.end(), tok.begin(), tok.end());
    pk::Header h;
    h.destination_hash = b.delivery;
    return packet(h, data);
  }
};

TEST_F(Mailbox, MessagesRulesCommandsAndTheGreeting) {
  Node a, b;
  start(b, 2);
  start(a, 1);
  ASSERT_FALSE(HasFailure());
  meet(a, b);
  ASSERT_FALSE(HasFailure());

  // A delivered message is held for B's host, read, popped, and gone.
  send(a, b, "hello B");
  EXPECT_EQ(count(b), (std::vector<std::string>{"stored         : 1 of 16", "refused        : 0",
                                                "taken by host  : 0", "received_total : 1"}));
  const auto read = ok(b, "mbox", {"read", "0"});
  ASSERT_EQ(read.size(), 5u) << fmt::format("{}", fmt::join(read, "\n"));
  EXPECT_EQ(read[0], "dest    : " + hex(b.delivery));
  EXPECT_EQ(read[1], "src     : " + hex(a.delivery));
  EXPECT_EQ(read[2].rfind("time    : ", 0), 0u);
  EXPECT_EQ(read[3], "title   : ");
  EXPECT_EQ(read[4], "content : hello B");
  EXPECT_EQ(ok(b, "mbox", {"pop"}), read);
  const Ran empty = qvcfg(b, "mbox", {"pop"});
  EXPECT_TRUE(empty.exit.ok(1)) << describe(empty);
  EXPECT_EQ(empty.err.rfind("error: device rejected: ", 0), 0u) << empty.err;
  EXPECT_NE(empty.err.find("(0x02)"), std::string::npos) << empty.err;

  // Admin-only writing: A is refused, counted and not proved until its
  // identity is on B's authorized list; its next attempt is then taken.
  ok(b, "mbox", {"access", "write=admin"});
  const auto queued = ok(a, "send", {"--no-wait", hex(b.delivery), "not yet"});
  ASSERT_FALSE(queued.empty());
  ASSERT_EQ(queued[0].rfind("sent    : ", 0), 0u) << queued[0];
  const std::string not_yet = queued[0].substr(10);
  EXPECT_TRUE(b.proc->wait_for("opportunistic from src=" + hex4(a.delivery) +
                               ": refused by the write rule — not proven"))
      << b.proc->transcript();
  const auto refused = count(b);
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0], "stored         : 0 of 16");
  EXPECT_NE(refused[1], "refused        : 0");
  ok(b, "auth", {"add", hex(a.identity)});
  EXPECT_TRUE(a.proc->wait_for("[vesk] msg " + not_yet + " delivered")) << a.proc->transcript();
  send(a, b, "now welcome");
  EXPECT_EQ(count(b)[0], "stored         : 2 of 16");

  // A remote command of an authorized sender is answered into its own
  // mailbox; B's host hears no status of the answer.
  auto door = Kiss::connect_socket(b.dir / "kiss");
  ASSERT_TRUE(door);
  const Bytes hello = {tp::DETECT_HANDSHAKE};
  ASSERT_TRUE(door->request(tp::CMD_DETECT, hello));
  ok(a, "send", {hex(b.delivery), "mbox status"});
  ASSERT_TRUE(b.proc->wait_for(": a mailbox command → proving")) << b.proc->transcript();
  ASSERT_TRUE(a.proc->wait_for("opportunistic from src=" + hex4(b.delivery) + ": stored"))
      << a.proc->transcript();
  // B logs the answer's proof as it comes; had its status been sent, the
  // door would hold it by then.
  ASSERT_TRUE(b.proc->wait_for("[vesk] the message to " + hex4(a.delivery) + " was delivered (proof ok)"))
      << b.proc->transcript();
  EXPECT_FALSE(door->recv_cmd(tp::CMD_MSG_SEND, Millis{500}));
  door.reset();
  EXPECT_EQ(count(a)[0], "stored         : 1 of 16");
  const auto answer = ok(a, "mbox", {"read", "0"});
  ASSERT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer[1], "src     : " + hex(b.delivery));
  EXPECT_TRUE(
      std::regex_match(answer[4], std::regex("content : 2 of 16 held \\(0 kept by a host\\), [1-9][0-9]* "
                                             "refused\\. Write: admin list\\. Read: admin list\\.")))
      << answer[4];

  // Off the authorized list, the same words are an ordinary message.
  ok(b, "mbox", {"access", "write=public"});
  ok(b, "auth", {"del", hex(a.identity)});
  send(a, b, "mbox list");
  EXPECT_EQ(count(b)[0], "stored         : 3 of 16");
  EXPECT_EQ(ok(b, "mbox", {"read", "2"})[4], "content : mbox list");

  // A known sender whose signature fails is refused and not proved.
  {
    auto modem = Kiss::connect_socket(b.dir / "kiss");
    ASSERT_TRUE(modem);
    ASSERT_TRUE(modem->request(tp::CMD_DETECT, hello));
    Modem m(std::move(modem));
    ASSERT_TRUE(m.send(forged_packet(b, a.delivery, "forged")));
  }
  EXPECT_TRUE(
      b.proc->wait_for("[vesk] message from src=" + hex4(a.delivery) + " fails its signature — refused"))
      << b.proc->transcript();
  EXPECT_TRUE(b.proc->wait_for(": refused, its signature failed — not proven"));
  EXPECT_EQ(count(b)[0], "stored         : 3 of 16");

  // With greeting on, A greets B once over a link of its own. A's radio
  // hears B's delivery announce first, with greeting off, and B's burst is
  // let out: a link request that flies with its peer's next announce is lost
  // to both, and a node greets an identity only once.
  ok(a, "name", {"set", "Alder"});
  const std::string greet = "[vesk] greet LR → " + hex4(b.identity) + " link_id=";
  {
    auto d = Kiss::connect_socket(a.dir / "kiss");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->request(tp::CMD_DETECT, hello));
    Modem m(std::move(d));
    const auto of_b = [&](const Bytes& p) {
      const auto s = seen(p);
      return s && s->packet_type == pk::kPacketAnnounce && s->dest == b.delivery;
    };
    std::optional<Bytes> b_announce;
    for (int round = 0; round < 3 && !b_announce; ++round) {
      ok(b, "announce", {"now"});
      b_announce = m.next(of_b, Millis{10'000});
    }
    ASSERT_TRUE(b_announce) << a.proc->transcript();
    ASSERT_TRUE(last_burst_done(*b.proc));
    const Bytes on = {1};
    const auto r = m.door().request(tp::CMD_GREET, on);
    ASSERT_TRUE(r && r->cmd == tp::CMD_GREET);
    ASSERT_TRUE(m.send(*b_announce));
  }
  const auto lr = a.proc->wait_message(greet);
  ASSERT_TRUE(lr) << a.proc->transcript();
  const std::string link = lr->substr(lr->size() - 8);
  EXPECT_TRUE(a.proc->wait_for("[vesk] greeting delivered (proof ok) link_id=" + link))
      << a.proc->transcript();
  EXPECT_TRUE(a.proc->wait_for("[vesk] greeting link closed link_id=" + link)) << a.proc->transcript();
  EXPECT_TRUE(b.proc->wait_for("from src=" + hex4(a.delivery) + ": stored → proof sent"))
      << b.proc->transcript();
  EXPECT_EQ(ok(b, "mbox", {"read", "3"})[4],
            "content : Hello from Alder. Automated greeting; no operator monitors this link.");
  ok(b, "announce", {"now"});
  ASSERT_TRUE(a.proc->wait_for(
      [&](const std::string& l) {
        return l.find("[qvs] rx announce peer-fp=" + hex4(b.identity)) != std::string::npos &&
               l.find("kind=vesk") != std::string::npos;
      },
      kWait, a.proc->line_count()));
  const auto lines = a.proc->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(greet) != std::string::npos; }),
            1);

  // The mailbox lives in memory only: a restart starts it empty.
  b.proc->stop();
  b.proc = &start_node(b.options);
  EXPECT_EQ(count(b), (std::vector<std::string>{"stored         : 0 of 16", "refused        : 0",
                                                "taken by host  : 0", "received_total : 0"}));
}

}  // namespace
}  // namespace orvane_e2e
