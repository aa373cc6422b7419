/*
 * Runs the qvcfg commands detect, ifaces, addr, reboot, bootloader, wipe and ports, and checks
 * exit status and printed text. Apart from the port listing, each test gives a FakeNode a script
 * that turns a request frame into a reply, passes the node's path to run_tool as PORT, and
 * compares what was captured. Some tests then look at what the node received: requests() includes
 * the greeting, commands() leaves it out. A query left out of a script meets silence, which the
 * tool sees as a timeout.
 */
#include <gtest/gtest.h>

#include <map>

#include "fake_node.hpp"
#include "qvcfg/cli.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/ports.hpp"

using namespace testing_support;

namespace {

// A node that answers each command byte from a table and stays silent otherwise.
FakeNode::Script table(std::map<std::uint8_t, Reply> replies) {
  // The map is copied into the closure because the node calls the script long after this function
  // has returned and its parameter is gone.
  return FakeNode::greeting_then([replies](const Frame& f) {
    auto it = replies.find(f.cmd);
    // Leaving a command out of the table is how a test asks for a timeout on it.
    return it == replies.end() ? silence() : it->second;
  });
}

// Makes n bytes in which each group of 16 holds one repeated value: bytes 0 to 15 are 0x00, 16 to
// 31 are 0x11, 80 to 95 are 0x55. Printed as hex, hash k is then the digit k 32 times, so a wrong
// offset or order shows at once.
Bytes hashes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i / 16 * 0x11);
  return b;
}

}  // namespace

// Not even the greeting is answered here, yet detect goes on. Each query fails on its own line,
// and the exit status stays 0 with nothing on stderr.
TEST(Detect, SilentNodeGivesSixTimeoutLines) {
  // All six queries wait out their full timeout, so the default of 2000 ms is halved to keep the
  // test short.
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeNode node([](const Frame&) { return silence(); });
  const auto r = run_tool({"detect", node.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "DETECT   : timeout waiting for reply cmd 0x08\n"
            "FW ver   : timeout waiting for reply cmd 0x50\n"
            "Platform : timeout waiting for reply cmd 0x48\n"
            "MCU      : timeout waiting for reply cmd 0x49\n"
            "Build    : timeout waiting for reply cmd 0xbb\n"
            "Board    : timeout waiting for reply cmd 0x47\n");
  EXPECT_EQ(r.err, "");
  // The greeting plus six requests, each with its own payload.
  const auto reqs = node.requests();
  // An ASSERT, because the lines below index up to reqs[6] and must not run on a shorter list.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[1], (Frame{0x08, {proto::DETECT_HANDSHAKE}}));
  EXPECT_EQ(reqs[6], (Frame{0x47, {}}));
}

// The two version bytes are printed as decimal numbers: {0x01, 0x34} gives 1.52, since 0x34 is 52.
// A good answer also changes the label from "FW ver" to "Tarvik". Board id 0x00 has a text of its
// own and is not treated as unknown.
TEST(Detect, AnsweringNode) {
  FakeNode node(table({{0x08, answer(0x08, {proto::DETECT_ANSWER})},
                       {0x50, answer(0x50, {0x01, 0x34})},
                       {0x48, answer(0x48, {0x91})},
                       {0x49, answer(0x49, {0x91})},
                       {0xBB, answer(0xBB, text_bytes("0123456789ab"))},
                       {0x47, answer(0x47, {0x00})}}));
  const auto r = run_tool({"detect", node.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "DETECT   : ok (0x46)\n"
            "Tarvik   : protocol level 1.52 (what a canonical TarvikInterface sees; not Tarvik firmware)\n"
            "Platform : 0x91\n"
            "MCU      : 0x91\n"
            "Build    : 0123456789ab\n"
            "Board    : unknown (board glue did not declare an id) (0x00)\n");
}

// Each query gets a different kind of bad answer: wrong bytes, too few bytes, no bytes, a refusal,
// a control character, and an id outside the known list. None of them stops the ones after it or
// changes the exit status. The build text has a "+" but does not end in it, so the note about
// uncommitted changes is absent, and the escape byte prints as U+FFFD. The script uses at(), so a
// command missing from the map would throw instead of staying silent.
TEST(Detect, OddAnswers) {
  std::map<std::uint8_t, Reply> replies = {{0x08, answer(0x08, {0x12, 0x0a})},
                                           {0x50, answer(0x50, {0x01})},
                                           {0x48, answer(0x48)},
                                           {0x49, refuse(2)},
                                           {0xBB, answer(0xBB, text_bytes("0123456789ab+\x1b"))},
                                           {0x47, answer(0x47, {0x97})}};
  // This node gives the greeting the same odd answer.
  FakeNode node([replies](const Frame& f) { return replies.at(f.cmd); });
  const auto r = run_tool({"detect", node.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "DETECT   : unexpected response [12, 0a]\n"
            "FW ver   : short reply [01]\n"
            "Platform : empty reply\n"
            "MCU      : device rejected: bad value (out of range / capability ceiling) (0x02)\n"
            "Build    : 0123456789ab+\xEF\xBF\xBD\n"
            "Board    : 0x97 (unknown id)\n");
}

TEST(Detect, BuildAndBoardTexts) {
  struct Case {
    Bytes build;
    std::uint8_t board;
    std::string build_line;
    std::string board_line;
  };
  // The first build text ends in "+" and gets the note, the second is empty and is replaced by a
  // sentence, and the third holds 0xff, which is not valid UTF-8 and prints as U+FFFD. Board names
  // are followed by the raw id.
  const std::vector<Case> cases = {
      {text_bytes("0123456789ab+"), 0x93,
       "Build    : 0123456789ab+   (built from a tree with uncommitted changes)",
       "Board    : RAK4630 — nRF52840 + SX1262 / LoRa sub-GHz (0x93)"},
      {{},
       0x91,
       "Build    : (this firmware does not report one)",
       "Board    : Thingy:91 X — nRF9151 / DECT NR+ (0x91)"},
      {text_bytes("ab\xff"), 0x96, "Build    : ab\xEF\xBF\xBD",
       "Board    : XIAO ESP32-S3 — ESP32-S3 + SX1262 / LoRa sub-GHz + WiFi (0x96)"},
  };
  for (const auto& c : cases) {
    FakeNode node(table({{0xBB, answer(0xBB, c.build)}, {0x47, answer(0x47, {c.board})}}));
    // The table answers only the build and board queries. The other queries time out, so the wait
    // is shortened for each pass.
    EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
    const auto r = run_tool({"detect", node.path()});
    // A search instead of a full comparison, since the output also holds the timeout lines. The
    // added newline makes sure nothing follows the expected text on its line.
    EXPECT_NE(r.out.find(c.build_line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.board_line + "\n"), std::string::npos) << r.out;
  }
}

TEST(Ifaces, ListWithModesAndNotes) {
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    // The list is a count followed by one pair of type and state per interface: here (2, 1), (3,
    // 0) and (4, 1). State 1 reads "active" for a radio and "connected" for the TCP client; state
    // 0 reads "dormant" or "disconnected".
    if (f.cmd == 0x8F) return answer(0x8F, {3, 2, 1, 3, 0, 4, 1});
    // A 0x9E request wraps another command: data[0] is the interface number and data[1] the inner
    // command byte. The answer comes back under the inner command, 0x92 here, not under 0x9E.
    if (f.cmd == 0x9E && f.data.size() == 2 && f.data[1] == 0x92) {
      const std::uint8_t modes[] = {4, 3, 1};
      // The index stays within the array because the list above announces three interfaces, 0 to
      // 2. The modes differ so that an answer paired with the wrong interface would show.
      return answer(0x92, {modes[f.data[0]]});
    }
    if (f.cmd == 0x9E && f.data.size() == 2 && f.data[1] == 0x93) {
      // The peer is a port in two bytes, high byte first, then the host name up to the end of the
      // frame. 0x1365 is 4965.
      return answer(0x93, concat({{0x13, 0x65}, text_bytes("hub.example.net")}));
    }
    return silence();
  }));
  // The words after PORT are ignored by ifaces, so the run still succeeds.
  const auto r = run_tool({"ifaces", node.path(), "extra", "words"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "iface 0: LoRa sub-GHz (0x02) — active — mode roaming (paths expire after 6 h)\n"
            "iface 1: LoRa 2.4 GHz (0x03) — dormant — mode accesspoint (paths expire after 1 day)\n"
            "iface 2: TCP client (0x04) — connected — mode full (paths expire after 1 week)\n"
            "         peer: hub.example.net:4965\n"
            "\n"
            "(a dormant interface cannot transmit or receive — its radio is shared\n"
            " with another band that is currently live)\n"
            "\n"
            "(a disconnected TCP interface has no peer configured, or its uplink is down;\n"
            " set one with `qvcfg tcp <PORT> set <host:port>`)\n");
}

// The table has no entry for 0x9E, so wrapped queries get no answer. The listing still succeeds:
// the mode reads "unset" with an expiry of one week, and the peer line says that the device did
// not answer. The note on dormant radios is missing because neither interface is one.
TEST(Ifaces, UnansweredModeAndPeer) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  FakeNode node(table({{0x8F, answer(0x8F, {2, 2, 1, 4, 0})}, {0x92, answer(0x92)}}));
  const auto r = run_tool({"ifaces", node.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "iface 0: LoRa sub-GHz (0x02) — active — mode unset (paths expire after 1 week)\n"
            "iface 1: TCP client (0x04) — disconnected — mode unset (paths expire after 1 week)\n"
            "         peer: (unknown — device did not answer)\n"
            "\n"
            "(a disconnected TCP interface has no peer configured, or its uplink is down;\n"
            " set one with `qvcfg tcp <PORT> set <host:port>`)\n");
}

TEST(Ifaces, EmptyAndBrokenLists) {
  FakeNode empty(table({{0x8F, answer(0x8F, {0})}}));
  auto r = run_tool({"ifaces", empty.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "(device reports no interfaces)\n");

  // A count of 2 needs 1 + 2 * 2 = 5 bytes and this reply has 4, so the whole list is refused
  // instead of printing the one complete pair.
  FakeNode shorty(table({{0x8F, answer(0x8F, {2, 2, 1, 4})}}));
  r = run_tool({"ifaces", shorty.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: iface list reply too short (4 bytes for count 2, want 5)\n");
}

TEST(Addr, HashLines) {
  // Five hashes of 16 bytes make 80, the least that addr accepts.
  FakeNode five(table({{0x98, answer(0x98, hashes(80))}}));
  auto r = run_tool({"addr", five.path()});
  EXPECT_EQ(r.status, 0);
  const std::string h0(32, '0'), h1 = std::string(32, '1'), h2(32, '2'), h3(32, '3'), h4(32, '4'),
                                 h5(32, '5');
  const std::string five_lines =
      "identity fp       : " + h0 + "   (qvstatus -R / qvpath -R take this one)\n" +
      "orvane.node       : " + h1 + "   (qvprobe orvane.node <this>)\n" + "vesk.delivery     : " + h2 + "\n" +
      "veldergrid.node   : " + h3 + "\n" + "vesk.propagation  : " + h4 + "\n";
  EXPECT_EQ(r.out, five_lines);

  // With 96 bytes a sixth hash is present and adds the management line after the same five. The
  // run uses "id", which prints what "addr" prints.
  FakeNode six(table({{0x98, answer(0x98, hashes(96))}}));
  r = run_tool({"id", six.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            five_lines + "management        : " + h5 + "   (exists only while `qvcfg mgmt` lists someone)\n");

  // One byte under the minimum: nothing is printed, not even the four hashes that are complete.
  FakeNode shorty(table({{0x98, answer(0x98, hashes(79))}}));
  r = run_tool({"addr", shorty.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: short reply (79 B, want 80) — firmware predates `addr`?\n");
}

TEST(Reset, RebootAndBootloader) {
  // The single data byte decides the answer: the reset guard is acknowledged and any other value
  // is refused with code 2, which the tool takes as a sign of older firmware when it asked for the
  // bootloader.
  FakeNode node(FakeNode::greeting_then([](const Frame& f) {
    if (f.cmd != 0x55 || f.data.size() != 1) return silence();
    if (f.data[0] == proto::RESET_GUARD) return answer(0x55, {0x00});
    return refuse(2);
  }));
  auto r = run_tool({"reboot", node.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reboot acknowledged — device resetting\n");
  r = run_tool({"bootloader", node.path()});
  // A refused bootloader request is reported on stdout and still exits with 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "bootloader: device rejected: bad value (out of range / capability ceiling) (0x02) (older firmware "
      "answers bad value — double-tap RESET instead)\n");
  // Both runs used the same node, so its list holds one command from each, in order.
  const auto cmds = node.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].data, Bytes{proto::RESET_GUARD});
  EXPECT_EQ(cmds[1].data, Bytes{proto::BOOTLOADER_GUARD});
}

TEST(Reset, OtherAnswers) {
  EnvVar fast("QVCFG_TIMEOUT_MS", "1000");
  // The node closes the connection without sending a byte. For a reboot this counts as success,
  // because a device that resets at once may never get its reply out.
  FakeNode gone(FakeNode::greeting_then([](const Frame&) { return Reply{{}, true}; }));
  auto r = run_tool({"reboot", gone.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reboot: port: the node closed the connection (device may have reset before replying)\n");

  // Entry to the bootloader is acknowledged with 0x01, while the plain reboot above was
  // acknowledged with 0x00.
  FakeNode uf2(table({{0x55, answer(0x55, {0x01})}}));
  r = run_tool({"bootloader", uf2.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "bootloader entry acknowledged — the board's UF2 drive appears in a few seconds;\n"
            "copy app.uf2 onto it and the board reboots into the new image\n");

  // A two-byte answer is neither acknowledgement. Its bytes are shown in hex and the status stays
  // 0.
  FakeNode odd(table({{0x55, answer(0x55, {0x00, 0x07})}}));
  r = run_tool({"bootloader", odd.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "bootloader: unexpected reply [00, 07]\n");
}

TEST(Wipe, ForgetsInterfaceZero) {
  FakeNode node(table({{0x54, answer(0x54, {0x00})}}));
  auto r = run_tool({"wipe", node.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "interface 0 radio params deleted from NVS (takes effect next boot; running config unchanged)\n"
            "note: this is NOT a factory reset — identity, auth + management ACLs, pages and the "
            "transport/propagation/clock config all survive\n");

  // Unlike a refused bootloader request, a refused wipe is an error: status 1, the message on
  // stderr, and no claim on stdout that anything was deleted.
  FakeNode refusing(table({{0x54, refuse(3)}}));
  r = run_tool({"wipe", refusing.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: device rejected: NVS store failed (0x03)\n");
}

TEST(Ports, Lines) {
  using qvcfg::SerialPortInfo;
  // The name is padded to 16 columns and followed by a space; vendor and product ids are four
  // lower-case hex digits with leading zeros, so 0x0100 prints as 0100.
  EXPECT_EQ(qvcfg::port_line({"/dev/ttyACM0", SerialPortInfo::Type::Usb, 0x2fe3, 0x0100, "XIAO nRF52840"}),
            "/dev/ttyACM0     USB VID:2fe3 PID:0100 XIAO nRF52840");
  // Without a product name the line keeps the space that would have come before it.
  EXPECT_EQ(qvcfg::port_line({"/dev/ttyUSB0", SerialPortInfo::Type::Usb, 0x10c4, 0xea60, std::nullopt}),
            "/dev/ttyUSB0     USB VID:10c4 PID:ea60 ");
  EXPECT_EQ(qvcfg::port_line({"/dev/ttyS0", SerialPortInfo::Type::Pci}), "/dev/ttyS0       PciPort");
  EXPECT_EQ(qvcfg::port_line({"/dev/rfcomm0", SerialPortInfo::Type::Bluetooth}),
            "/dev/rfcomm0     BluetoothPort");
  EXPECT_EQ(qvcfg::port_line({"/dev/ttyAMA0", SerialPortInfo::Type::Unknown}), "/dev/ttyAMA0     Unknown");
  // A name wider than 16 columns is printed whole, and just one space separates it from the type.
  EXPECT_EQ(qvcfg::port_line({"/dev/a-very-long-port-name", SerialPortInfo::Type::Unknown}),
            "/dev/a-very-long-port-name Unknown");

  // Whatever this computer has, the listing succeeds and prints one line per port or the none line.
  const auto r = run_tool({"ports"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
}
