// Radio settings changed over the door of running nodes: what a get shows,
// what a restart keeps, and who hears whom when one node changes channel.

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "orvane_core/bytes.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

// The channel a node starts on with nothing saved; the "(default)" boot line expected below spells
// out the same number.
constexpr std::uint32_t kHome = 869'475'000;
// Must be a channel the node accepts: a set outside its band plan, such as 868'650'000 below, is
// refused.
constexpr std::uint32_t kAway = 868'300'000;

// A frequency as the door carries it, high byte first: 869'475'000 is 0x33D322B8, so 33 D3 22 B8.
Bytes be32(std::uint32_t v) {
  Bytes b(4);
  orvane_core::store_be32(b.data(), v);
  return b;
}

// Whether the trace holds a reception of a frame of `sender` on `freq_hz`
// with this outcome ("not_tuned": it reached the receiver, which listened
// elsewhere).
bool trace_holds(const fs::path& trace, std::int32_t sender, std::uint32_t freq_hz,
                 std::string_view outcome) {
  const Bytes b = read_file(trace);
  const std::string text(b.begin(), b.end());
  // The comma ends the number, so sender 1 does not match a line of sender 12.
  const std::string want_sender = fmt::format("\"sender\":{},", sender);
  const std::string want_freq = fmt::format("\"freq_hz\":{},", freq_hz);
  const std::string want_outcome = fmt::format("\"outcome\":\"{}\"", outcome);
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline is still searched: find gives npos, min cuts it to the text's
    // size, and the step past it ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.find("\"event\":\"rx\"") != std::string_view::npos &&
        line.find(want_sender) != std::string_view::npos && line.find(want_freq) != std::string_view::npos &&
        line.find(want_outcome) != std::string_view::npos) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Reads the trace again every 50 ms until kWait has passed. Each search covers the whole file, so
// a record written before the call counts as well.
bool wait_unheard(const fs::path& trace, std::int32_t sender, std::uint32_t freq_hz) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (trace_holds(trace, sender, freq_hz, "not_tuned")) return true;
    std::this_thread::sleep_for(Millis(50));
  }
  return false;
}

class IfaceSettings : public PondraTest {
 protected:
  struct Node {
    std::int32_t id = 0;
    fs::path dir;
    // Not owned: it points at the process start_node returned, while the door belongs to this
    // struct.
    Pondra* proc = nullptr;
    std::unique_ptr<Kiss> door;
  };

  // Returns once the node has answered a detect, so its door is known to serve this host. Fatal
  // assertions cannot be used in a function that returns a value, so callers check HasFailure
  // before they touch the door, which may be null.
  Node start_one(std::int32_t id, const fs::path& dir) {
    Node n;
    n.id = id;
    n.dir = dir;
    Options o = node(id, dir);
    o.env["PONDRA_DOOR"] = "unix";
    n.proc = &start_node(o);
    n.door = Kiss::connect_socket(dir / "kiss");
    const Bytes hello = {tp::DETECT_HANDSHAKE};
    EXPECT_TRUE(n.door && n.door->request(tp::CMD_DETECT, hello)) << n.proc->transcript();
    return n;
  }

  // The answer to one request, checked to carry cmd.
  static Bytes ask(Node& n, std::uint8_t cmd, const Bytes& data = {}) {
    // A refusal fails the test here, since its code differs from cmd. With no reply the result is
    // empty.
    const auto r = n.door->request(cmd, data);
    if (!r) {
      ADD_FAILURE() << fmt::format("no answer to 0x{:02x}\n", cmd) << n.proc->transcript();
      return {};
    }
    EXPECT_EQ(r->cmd, cmd) << fmt::format("0x{:02x} answered 0x{:02x}", cmd, r->cmd);
    return r->data;
  }

  // The same command reads when its payload is empty and sets when it carries a value.
  static void expect_settings(Node& n, std::uint32_t freq, std::uint8_t sf) {
    EXPECT_EQ(ask(n, tp::CMD_LORA_FREQ), be32(freq)) << n.proc->transcript();
    EXPECT_EQ(ask(n, tp::CMD_LORA_SF), Bytes{sf});
  }
};

TEST_F(IfaceSettings, ASetShowsInTheGetAndOutlivesARestartOnlyWhenSaved) {
  const fs::path dir = node_dir("one");
  Node n = start_one(1, dir);
  ASSERT_FALSE(HasFailure());
  expect_settings(n, kHome, 7);

  EXPECT_EQ(ask(n, tp::CMD_LORA_FREQ, be32(869'525'000)), be32(869'525'000));
  EXPECT_EQ(ask(n, tp::CMD_LORA_SF, {9}), Bytes{9});
  expect_settings(n, 869'525'000, 9);
  EXPECT_TRUE(n.proc->wait_for("[cfg] lora freq 869475000→869525000")) << n.proc->transcript();
  // A refused channel leaves the running one.
  const auto refused = n.door->request(tp::CMD_LORA_FREQ, be32(868'650'000));
  // Asked on the door directly, because ask would count the expected refusal as a failure.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->cmd, tp::CMD_REFUSED);
  EXPECT_EQ(refused->data, Bytes{tp::REFUSE_BAND_PLAN});
  expect_settings(n, 869'525'000, 9);

  // Not saved: gone after a restart.
  n.proc->stop();
  // The same directory again, so anything the first run had saved would be found.
  n = start_one(1, dir);
  ASSERT_FALSE(HasFailure());
  // No waiting: the node has already answered a detect, so its boot line must be in the
  // transcript. The word in brackets tells defaults from saved settings.
  EXPECT_TRUE(n.proc->wait_for("[cfg] boot iface0 lora freq=869475000 bw=125000 sf=7 cr=5 pow=14 (default)",
                               Millis(0)))
      << n.proc->transcript();
  expect_settings(n, kHome, 7);

  // Saved: it survives.
  EXPECT_EQ(ask(n, tp::CMD_LORA_FREQ, be32(869'525'000)), be32(869'525'000));
  // Both values are set again, as the restart dropped them.
  EXPECT_EQ(ask(n, tp::CMD_LORA_SF, {9}), Bytes{9});
  EXPECT_EQ(ask(n, tp::CMD_IFACE_SAVE), Bytes{0});
  n.proc->stop();
  n = start_one(1, dir);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(
      n.proc->wait_for("[cfg] boot iface0 lora freq=869525000 bw=125000 sf=9 cr=5 pow=14 (nvs)", Millis(0)))
      << n.proc->transcript();
  expect_settings(n, 869'525'000, 9);

  // Forgotten: the running settings stay, the next start has the defaults.
  EXPECT_EQ(ask(n, tp::CMD_IFACE_FORGET), Bytes{0});
  expect_settings(n, 869'525'000, 9);
  n.proc->stop();
  n = start_one(1, dir);
  ASSERT_FALSE(HasFailure());
  expect_settings(n, kHome, 7);
}

TEST_F(IfaceSettings, TwoNodesHearEachOtherOnlyOnOneChannel) {
  Node a = start_one(1, node_dir("a"));
  Node b = start_one(2, node_dir("b"));
  ASSERT_FALSE(HasFailure());
  const fs::path a_trace = a.dir / "calvor.trace";
  const fs::path b_trace = b.dir / "calvor.trace";
  // Both directions work first, so the later silence can be put down to the channel change.
  ASSERT_TRUE(a.proc->wait_for("[qvs] rx announce peer-fp=")) << a.proc->transcript();
  ASSERT_TRUE(b.proc->wait_for("[qvs] rx announce peer-fp=")) << b.proc->transcript();

  // a moves: its announces on the new channel reach b's receiver unheard,
  // and b's reach a's unheard.
  std::size_t a_from = a.proc->line_count();
  EXPECT_EQ(ask(a, tp::CMD_LORA_FREQ, be32(kAway)), be32(kAway));
  ASSERT_TRUE(a.proc->wait_index("[qvs] the channel changed: announcing on it", kWait, a_from))
      << a.proc->transcript();
  // Shows that a's frame was sent and reached b, so the missing reception is not just a quiet
  // radio.
  ASSERT_TRUE(wait_unheard(b_trace, 1, kAway)) << b.proc->transcript();
  EXPECT_EQ(ask(b, tp::CMD_ANNOUNCE, {0}).size(), 1u);
  ASSERT_TRUE(wait_unheard(a_trace, 2, kHome)) << a.proc->transcript();
  // Checked after a frame of a on the new channel is known to have arrived; otherwise it would
  // pass on an empty trace.
  EXPECT_FALSE(trace_holds(b_trace, 1, kAway, "decoded"));

  // Back home: they hear each other again.
  a_from = a.proc->line_count();
  // Both marks are taken before the change, since the transcripts already hold announce lines from
  // the start that would satisfy the waits.
  const std::size_t b_from = b.proc->line_count();
  EXPECT_EQ(ask(a, tp::CMD_LORA_FREQ, be32(kHome)), be32(kHome));
  // No announce is asked of a, which makes one itself when its channel changes; b stayed where it
  // was and has to be told.
  EXPECT_TRUE(b.proc->wait_index("[qvs] rx announce peer-fp=", kWait, b_from)) << b.proc->transcript();
  EXPECT_EQ(ask(b, tp::CMD_ANNOUNCE, {0}).size(), 1u);
  EXPECT_TRUE(a.proc->wait_index("[qvs] rx announce peer-fp=", kWait, a_from)) << a.proc->transcript();
}

}  // namespace
}  // namespace orvane_e2e
