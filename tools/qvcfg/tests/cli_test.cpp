/*
 * Checks what the qvcfg command line does around its subcommands: help, version, unknown words, a
 * missing PORT, a port that cannot be opened, and the reading of a flag's value. The tests go
 * through run_tool and compare status, stdout and stderr exactly; next() is called directly. The
 * expected help is one constant, first proved equal to usage_text() and then used to build the
 * stderr that other tests expect. None of these cases needs an answer from a device.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_node.hpp"
#include "orvane_build_id.hpp"
#include "qvcfg/cli.hpp"

using namespace testing_support;

namespace {

// A second, independent copy of the help text, so a change to the real one must be made here as
// well. The raw string takes everything literally: line breaks, runs of spaces and the UTF-8
// dashes all count, and re-indenting or trimming it breaks the comparison. The text starts right
// after the opening parenthesis, so there is no leading blank line, and it ends with a newline
// after the last sentence.
const char* const kHelp = R"HELP(qvcfg — LoRa / DECT NR+ Tarvik radio config over USB serial

usage:
  qvcfg ports
  qvcfg detect <PORT>
  qvcfg addr   <PORT>                 (identity fp + service dest hashes)
  qvcfg ifaces <PORT>
  qvcfg get    <PORT> [--iface N]
  qvcfg set    <PORT> [--iface N] [--carrier N] [--netid HEX_OR_DEC] [--txpwr N] [--mcs N] [--greet on|off]
                        [--freq-hz N] [--bw-hz N] [--sf N] [--cr N] [--txpower-dbm N]  (LoRa interfaces)
                        [--antenna-dbi N]  (the antenna's gain, dBi, less any cable loss; LoRa)
                        [--frame-gap on|off]  (the node's LoRa packets leave an RN2483 time to listen again)
                        [--multi-sf on|off]  (LR2021 boards only: also hear the faster SFs on the channel, down to SF5)
                        [--rx-boost on|off|auto]  (LR2021 boards only: about 1 dB more sensitive for 1.16 mA more while listening; off by default; auto: while the battery affords it)
                        [--mode MODE]  (any interface family)
  qvcfg duty   <PORT> [--iface N] [get | on | off | suspend | bands]   (suspend: off until the next boot, nothing saved)
  qvcfg probe  <PORT> [get | on | off]
  qvcfg paths  <PORT> [list | renew <HASH> | drop <HASH>]   (the path table, as qvpath)
  qvcfg velder <PORT> [get | on | off]   (the Velder node: its announce and pages; on by default)
  qvcfg sense  <PORT> [--iface N] [--from MHZ] [--to MHZ] [--step KHZ] [--samples N] [--repeat N]
                                           (RF sensing: the level per channel along a band, in the node's own receiver)
  qvcfg sense  <PORT> --cad [--iface N] [--tries N] [--repeat N]
                                           (which LoRa spreading factors are heard on the channel, by CAD)
  qvcfg heard  <PORT> [list | <HASH> | clear]   (announce history + signal)
  qvcfg wipe   <PORT>
  qvcfg reboot <PORT>
  qvcfg bootloader <PORT>             (reboot into the UF2 drive, then copy app.uf2)
  qvcfg auth   <PORT> list | add <HEX> | del <HEX> | clear
  qvcfg mbox   <PORT> count | read <idx> | pop
  qvcfg mbox   <PORT> access [write=public|admin|list] [read=admin|list|public]
  qvcfg mbox   <PORT> writers|readers [add HASH | del HASH | clear]
  qvcfg zrc    <PORT> <HUB-HEX-32> [--nick N] [--join ROOM]… [--say TEXT]… [--wait S]
                                              (Orvane Relay Chat through the board: its lines printed,
                                              stdin lines said in the first room; --wait 0 stays)
  qvcfg send   <PORT> [--no-wait] [--via PN[:COST]] <DEST-HEX-32> <TEXT…>   (send a message; DEST is an vesk.delivery
                                              (--via: left with that propagation node, a stamp of COST, 13 if not given)
                                              hash, as `qvcfg heard` prints it. Waits for the proof,
                                              unless --no-wait: then it returns once the board has it.)
  qvcfg page   <PORT> get | set <FILE> | set-text <TEXT>
  qvcfg mgmt   <PORT> list | add <HEX> | del <HEX> | clear
  qvcfg pages  <PORT> list | put <SLOT> <PATH> <FILE> | clear <SLOT>
  qvcfg time   <PORT> [get | set [EPOCH|now]]
  qvcfg stats  <PORT> [--iface N]   (radio counters; machine-readable)
  qvcfg transport <PORT> [on|off]
  qvcfg relay  <PORT> [get | hold=drop|unknown|news|all|engine  stand-down=canon|siblings|close|sparing-news|engine
                       rediscover=canon|second|never|engine  path-answer=canon|one|nearest|engine  window-cap=MS]
                      (what a transport node does with announces and failed links. RAM ONLY: a reboot
                       restores the firmware's own rules. Nothing here is visible to other nodes.)
  qvcfg prop   <PORT> [get | status | on | off]
  qvcfg tcp    <PORT> [--iface N] [get | set <host:port>]
  qvcfg name   <PORT> [get | set <NAME…>]
  qvcfg announce <PORT> [now | interval [get | set <SECONDS|default>]]
  qvcfg log    <PORT> [read | follow | stats | clear]
  qvcfg ble <PORT> [get | on | off]        (the BLE broadcast bearer, interface 1 on nRF52840 boards)
  qvcfg wifi <PORT> [get | on | off | ssid NAME | psk PASS | psk clear | channel N | maxconn N]
                                           (the WiFi access point this node OFFERS, ESP32 only)
  qvcfg mesh <PORT> [get | on | off | channel N]
                                           (Orvane over ESP-NOW; every node needs the same channel)
  qvcfg wifi <PORT> sta [on | off | ssid NAME | psk PASS | psk clear]
                                           (the upstream router this node JOINS, + its DHCP lease)
  qvcfg config <PORT> [KEY_REGEX]     (every setting as key: value; the argument filters keys)
  qvcfg statuspage <PORT> [get | off | safe | full] [private | public]
  qvcfg browse <PORT> <NODE> [PATH] [--identify]   (a Velder page of another node, fetched by the board)
  qvcfg status <PORT>                 (uptime, boots, reset reason, counters)

PORT example: COM7 (Windows) or /dev/ttyACM1 (Linux)
env      QVCFG_TIMEOUT_MS (reply timeout, default 2000) and QVCFG_BAUD (default 115200;
         CDC-ACM ignores it) override the serial defaults for one invocation.
auth HEX: 32 hex chars = 16-byte fingerprint, or 128 hex chars = 64-byte public key
         (its fingerprint is derived and printed before sending)
--iface N scopes get/set/duty/stats to on-board interface N via CMD_IFACE_WRAP;
         omitted = interface 0 (bare command, pre-M5.5 compatible)
--mode   full|pointtopoint|accesspoint|roaming|boundary|gateway (aliases: p2p, ap, gw)
         the interface's Orvane mode; accesspoint/roaming shorten path expiry
time     the node has no RTC. Without `time set` it free-runs a monotonic
         counter (announces stay correctly ordered, but VESK timestamps are
         wrong). `time set now` pushes this host's clock to fix that.
tcp      the QVS TCP uplink's peer, a hostname (e.g.
         hub.example.net:4965). `set` applies it and saves
         it to NVS in the same run. Scope to a non-zero interface with --iface N.
name     the display name peers see: the velder node listing and the
         vesk.delivery / vesk.propagation announces. Up to 32 bytes of UTF-8,
         no control characters. Persists immediately; takes effect on the next announce.
announce `now` queues one full announce rotation (every destination once).
         `interval` reads or sets how often the node announces on its own, in
         seconds (`default` = 30 min). The node rounds to its poll period (~0.5 s)
         and reports the value it will actually keep. Persists immediately.
log      pull the node's own log lines (announces, duty gating, links, store
         writes) over USB — no debug probe needed. `read` drains what is buffered,
         `follow` keeps printing until Ctrl-C, `stats` shows buffered/dropped bytes.
statuspage  the node-rendered page at /page/status.tvn. `off` (default): no such
         page. `safe`: counters only — uptime, boots, reset reason, traffic, duty,
         table occupancy. `full`: safe plus this node's hashes, its path table and
         its open links. `private` (default): only a reader who identified on the
         link and is in the management ACL (`qvcfg mgmt`), the same gate as
         /status and /path. `public`: anyone who can fetch the page.
         Persists immediately. Stored pages may use the same {{variables}}.
status   the same numbers over USB, for a host that logs them (a Pi beside a
         soak-test node). `boot` counts boots; `reset` says why the last one
         happened (watchdog, pin, power-on…), which uptime alone cannot.
)HELP";

}  // namespace

// Comparing the function first separates the two possible failures: a text that differs, or a
// dispatcher that prints it wrongly.
TEST(Cli, HelpTextByteForByte) {
  EXPECT_EQ(qvcfg::usage_text(), kHelp);
  // All three spellings give the same result. The help goes to stderr even when it was asked for,
  // so stdout stays empty, and the status is 0.
  for (const char* word : {"help", "--help", "-h"}) {
    const auto r = run_tool({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.err, kHelp) << word;
    EXPECT_EQ(r.out, "") << word;
  }
}

TEST(Cli, NoSubcommandOrAnUnknownOne) {
  // With no words at all the help is printed without an error line. The status of 2 is what sets
  // this apart from a request for help.
  const auto none = run_tool({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, kHelp);

  // Matching is exact: no other case, no abbreviation.
  for (const char* word : {"Get", "stat", "statuss", ""}) {
    // A path is passed too, so the failure must come from the word and not from a missing PORT.
    // The word is judged first, since no message about the port appears.
    const auto r = run_tool({word, "/dev/null"});
    EXPECT_EQ(r.status, 2) << word;
    // Here the error line comes first, then a blank line and the help. For a missing PORT the
    // order is the other way round.
    EXPECT_EQ(r.err, std::string("error: unknown subcommand '") + word + "'\n\n" + kHelp) << word;
  }
}

// Version is answered without any PORT, and all three spellings print the same line.
TEST(Cli, VersionNeedsNoPort) {
  for (const char* word : {"version", "--version", "-V"}) {
    const auto r = run_tool({word});
    EXPECT_EQ(r.status, 0);
    // The output is the program name, the build id and a newline. It goes to stdout, so a script
    // can capture it, unlike the help.
    EXPECT_EQ(r.out, std::string("qvcfg ") + orvane_build::kBuildId + "\n");
    // The id must be exactly twelve characters, so an id with a "+" or any other mark added to it
    // would fail here.
    EXPECT_EQ(std::string(orvane_build::kBuildId).size(), 12u);
    EXPECT_EQ(r.err, "");
  }
}

// Commands fall into three groups when PORT is missing: status 1 with the help and then an error,
// status 2 with the help alone, and status 1 with just an error line. The table fixes the group of
// each command, so moving one to another group has to be done here as well.
TEST(Cli, MissingPort) {
  struct Case {
    const char* word;
    int status;
    // Whether the full help is expected on stderr ahead of the error line.
    bool help;
    const char* error;  // nullptr: no error line
  };
  // The wording is part of what is checked and varies between commands: "missing PORT argument",
  // "missing PORT" or one led by the command's name. In the last group some usage lines start with
  // "usage:" and others with the command itself, and a few run over several lines.
  const std::vector<Case> cases = {
      {"detect", 1, true, "missing PORT argument"},
      {"addr", 1, true, "missing PORT argument"},
      {"id", 1, true, "missing PORT argument"},
      {"ifaces", 1, true, "missing PORT argument"},
      {"wipe", 1, true, "missing PORT argument"},
      {"reboot", 1, true, "missing PORT argument"},
      {"bootloader", 1, true, "missing PORT argument"},
      {"stats", 1, true, "missing PORT"},
      {"pages", 1, true, "pages: missing PORT"},
      {"mgmt", 1, true, "mgmt: missing PORT"},
      {"get", 2, true, nullptr},
      {"status", 2, true, nullptr},
      {"time", 2, true, nullptr},
      {"log", 2, true, nullptr},
      {"set", 2, true, nullptr},
      {"send", 2, true, nullptr},
      {"zrc", 2, true, nullptr},
      {"mbox", 2, true, nullptr},
      {"duty", 2, true, nullptr},
      {"announce", 2, true, nullptr},
      {"transport", 2, true, nullptr},
      {"relay", 2, true, nullptr},
      {"prop", 2, true, nullptr},
      {"name", 2, true, nullptr},
      {"page", 2, true, nullptr},
      {"statuspage", 2, true, nullptr},
      {"auth", 2, true, nullptr},
      {"tcp", 2, true, nullptr},
      {"config", 1, false, "usage: qvcfg config <PORT> [KEY_REGEX]"},
      {"heard", 1, false, "usage: qvcfg heard <PORT> [list | <HASH> | clear]"},
      {"browse", 1, false, "qvcfg browse <PORT> <NODE> [PATH] [--identify]"},
      {"velder", 1, false, "qvcfg velder <PORT> [get | on | off]"},
      {"paths", 1, false, "qvcfg paths <PORT> [list | renew <HASH> | drop <HASH>]"},
      {"sense", 1, false,
       "usage: qvcfg sense <PORT> [--iface N] [--from MHZ] [--to MHZ] [--step KHZ] [--samples N] [--repeat "
       "N]\n"
       "       qvcfg sense <PORT> --cad [--iface N] [--tries N] [--repeat N]   (which LoRa SFs are on the "
       "channel)"},
      {"probe", 1, false, "qvcfg probe <PORT> [get | on | off]"},
      {"wifi", 1, false,
       "usage:\n"
       "  qvcfg wifi <PORT> [get | on | off | ssid NAME | psk PASS | psk clear | channel N | maxconn N]\n"
       "  qvcfg wifi <PORT> sta [get | on | off | ssid NAME | psk PASS | psk clear]"},
      {"ble", 1, false, "usage: qvcfg ble <PORT> [get | on | off]"},
      {"mesh", 1, false, "usage: qvcfg mesh <PORT> [get | on | off | channel N]"},
  };
  for (const auto& c : cases) {
    const auto r = run_tool({c.word});
    EXPECT_EQ(r.status, c.status) << c.word;
    // The expected text is put together in the order it is printed. For "stats" that is the help
    // followed by "error: missing PORT", for "get" the help alone, and for "ble" a single line
    // starting with "error: usage:".
    std::string want = c.help ? kHelp : "";
    // The table leaves out the "error: " prefix and the final newline because both are the same
    // for every command.
    if (c.error) want += std::string("error: ") + c.error + "\n";
    EXPECT_EQ(r.err, want) << c.word;
    // Nothing may reach stdout, so a script that reads it never takes a usage text for data.
    EXPECT_EQ(r.out, "") << c.word;
  }
}

// An additional word is refused outright instead of being ignored, with status 1 and a pointer to
// the probe command.
TEST(Cli, DetectTakesNoOtherWordsAndOpensNothing) {
  // The node stays silent for good. That does no harm, since the run should end before it sends
  // anything.
  FakeNode node([](const Frame&) { return silence(); });
  const auto r = run_tool({"detect", node.path(), "probe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: `qvcfg detect <PORT>` takes no other words — it asks the BOARD what it is.\n"
            "To let the NETWORK probe this node, use `qvcfg probe <PORT> [get | on | off]`\n");
  EXPECT_EQ(r.out, "");
  // No request at all, so the words were checked before the greeting went out.
  EXPECT_TRUE(node.requests().empty());
}

TEST(Cli, PortThatCannotBeOpened) {
  // A short timeout limits how long the test can take if an open should succeed against
  // expectation and the tool starts waiting for a reply.
  EnvVar fast("QVCFG_TIMEOUT_MS", "50");
  // The message joins the path as typed with the system's text for the error, here that of a file
  // that does not exist.
  const auto missing = run_tool({"addr", "/nonexistent/ttyACM9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: failed to open /nonexistent/ttyACM9: No such file or directory\n");

  // A regular file is taken for a serial device and refused as one.
  char tmpl[] = "/tmp/qvcfg-file-XXXXXX";
  // mkstemp creates the file and writes its name over the six X characters in place, which is why
  // the template is a writable array and not a pointer to a literal.
  const int fd = ::mkstemp(tmpl);
  // Stops the test if no file was made, before the descriptor is closed and the name is passed on
  // as a PORT.
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The file has to exist during this run, so it is removed only afterwards. The checks below use
  // its name just as text.
  const auto file = run_tool({"status", tmpl});
  ::unlink(tmpl);
  EXPECT_EQ(file.status, 1);
  // Opening a regular file works, but a terminal request on it fails with this system error, which
  // is reported in the same form as a failed open.
  EXPECT_EQ(file.err, std::string("error: failed to open ") + tmpl + ": Inappropriate ioctl for device\n");
}

// On entry the index is at the flag itself. The function steps it forward by one and returns the
// word found there, leaving the index on the value so that the caller's own loop step moves on to
// the next flag.
TEST(Cli, NextTakesAFlagValue) {
  const std::vector<std::string> args = {"qvcfg", "set", "PORT", "--carrier", "7", "--txpwr"};
  // Index 3 is "--carrier". The call moves to index 4 and returns "7".
  std::size_t i = 3;
  auto v = qvcfg::next(args, i);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "7");
  EXPECT_EQ(i, 4u);
  // Index 5 is "--txpwr", the last of six words, so there is no value behind it.
  i = 5;
  auto missing = qvcfg::next(args, i);
  // The missing value comes back as an error result, and the message does not say which flag it
  // was.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "missing value for flag");
  // The index has moved even though the call failed and now equals the number of words, so a
  // caller must not use it to look up a word after an error.
  EXPECT_EQ(i, 6u);
}
