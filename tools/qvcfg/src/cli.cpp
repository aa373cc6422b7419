/*
 * Turns the command line into one handler call and the handler's result into an exit status. run
 * finds the first word in kTable, applies that row's NoPort rule if nothing follows it, and
 * otherwise passes the next argument as the port and the remaining ones as the handler's words.
 * Handlers return their errors instead of printing them, and run prints the message in one place.
 * The status is 0 for success, 1 for a failure with or without a message, and 2 when the command
 * line only earned the help text.
 */
#include "qvcfg/cli.hpp"

#include <array>
#include <string_view>

#include "qvcfg/browse.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/lists.hpp"
#include "qvcfg/mailbox.hpp"
#include "qvcfg/network.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/send.hpp"
#include "qvcfg/survey.hpp"
#include "qvcfg/transact.hpp"
#include "qvcfg/zrc.hpp"

namespace qvcfg {

namespace {

// The longest node name the name command accepts.
constexpr int kNameMax = 32;

// Puts n spaces in front of the text; it does not fill up to a width. pad(24, "x") is 25
// characters long. The help uses it to indent continuation lines.
std::string pad(std::size_t n, std::string_view text) { return std::string(n, ' ') + std::string(text); }

}  // namespace

// The help is written by hand and not built from kTable, so a new subcommand needs a line here as
// well as a row there. The timeout, baud rate and name length are formatted in from their
// constants and follow them when they change.
std::string usage_text() {
  // Each element becomes one printed line. Neighbouring literals with no comma between them are
  // joined by the compiler into a single element, so a forgotten comma silently merges two help
  // lines. Double braces in a plain element are printed as they stand; only the elements passed to
  // fmt::format treat braces specially.
  const std::vector<std::string> lines = {
      "qvcfg — LoRa / DECT NR+ Tarvik radio config over USB serial",
      "",
      "usage:",
      "  qvcfg ports",
      "  qvcfg detect <PORT>",
      "  qvcfg addr   <PORT>                 (identity fp + service dest hashes)",
      "  qvcfg ifaces <PORT>",
      "  qvcfg get    <PORT> [--iface N]",
      "  qvcfg set    <PORT> [--iface N] [--carrier N] [--netid HEX_OR_DEC] [--txpwr N] [--mcs N] [--greet "
      "on|off]",
      pad(24, "[--freq-hz N] [--bw-hz N] [--sf N] [--cr N] [--txpower-dbm N]  (LoRa interfaces)"),
      pad(24, "[--antenna-dbi N]  (the antenna's gain, dBi, less any cable loss; LoRa)"),
      pad(24, "[--frame-gap on|off]  (the node's LoRa packets leave an RN2483 time to listen again)"),
      pad(24,
          "[--multi-sf on|off]  (LR2021 boards only: also hear the faster SFs on the channel, down to SF5)"),
      pad(24,
          "[--rx-boost on|off|auto]  (LR2021 boards only: about 1 dB more sensitive for 1.16 mA more while "
          "listening; off by default; auto: while the battery affords it)"),
      pad(24, "[--mode MODE]  (any interface family)"),
      "  qvcfg duty   <PORT> [--iface N] [get | on | off | suspend | bands]   (suspend: off until the next "
      "boot, "
      "nothing saved)",
      "  qvcfg probe  <PORT> [get | on | off]",
      "  qvcfg paths  <PORT> [list | renew <HASH> | drop <HASH>]   (the path table, as qvpath)",
      "  qvcfg velder <PORT> [get | on | off]   (the Velder node: its announce and pages; on by default)",
      "  qvcfg sense  <PORT> [--iface N] [--from MHZ] [--to MHZ] [--step KHZ] [--samples N] [--repeat N]",
      pad(43, "(RF sensing: the level per channel along a band, in the node's own receiver)"),
      "  qvcfg sense  <PORT> --cad [--iface N] [--tries N] [--repeat N]",
      pad(43, "(which LoRa spreading factors are heard on the channel, by CAD)"),
      "  qvcfg heard  <PORT> [list | <HASH> | clear]   (announce history + signal)",
      "  qvcfg wipe   <PORT>",
      "  qvcfg reboot <PORT>",
      "  qvcfg bootloader <PORT>             (reboot into the UF2 drive, then copy app.uf2)",
      "  qvcfg auth   <PORT> list | add <HEX> | del <HEX> | clear",
      "  qvcfg mbox   <PORT> count | read <idx> | pop",
      "  qvcfg mbox   <PORT> access [write=public|admin|list] [read=admin|list|public]",
      "  qvcfg mbox   <PORT> writers|readers [add HASH | del HASH | clear]",
      "  qvcfg zrc    <PORT> <HUB-HEX-32> [--nick N] [--join ROOM]… [--say TEXT]… [--wait S]",
      pad(46, "(Orvane Relay Chat through the board: its lines printed,"),
      pad(46, "stdin lines said in the first room; --wait 0 stays)"),
      "  qvcfg send   <PORT> [--no-wait] [--via PN[:COST]] <DEST-HEX-32> <TEXT…>   (send a message; DEST is "
      "an "
      "vesk.delivery",
      pad(46, "(--via: left with that propagation node, a stamp of COST, 13 if not given)"),
      pad(46, "hash, as `qvcfg heard` prints it. Waits for the proof,"),
      pad(46, "unless --no-wait: then it returns once the board has it.)"),
      "  qvcfg page   <PORT> get | set <FILE> | set-text <TEXT>",
      "  qvcfg mgmt   <PORT> list | add <HEX> | del <HEX> | clear",
      "  qvcfg pages  <PORT> list | put <SLOT> <PATH> <FILE> | clear <SLOT>",
      "  qvcfg time   <PORT> [get | set [EPOCH|now]]",
      "  qvcfg stats  <PORT> [--iface N]   (radio counters; machine-readable)",
      "  qvcfg transport <PORT> [on|off]",
      "  qvcfg relay  <PORT> [get | hold=drop|unknown|news|all|engine  "
      "stand-down=canon|siblings|close|sparing-news|engine",
      pad(23, "rediscover=canon|second|never|engine  path-answer=canon|one|nearest|engine  window-cap=MS]"),
      pad(22, "(what a transport node does with announces and failed links. RAM ONLY: a reboot"),
      pad(23, "restores the firmware's own rules. Nothing here is visible to other nodes.)"),
      "  qvcfg prop   <PORT> [get | status | on | off]",
      "  qvcfg tcp    <PORT> [--iface N] [get | set <host:port>]",
      "  qvcfg name   <PORT> [get | set <NAME…>]",
      "  qvcfg announce <PORT> [now | interval [get | set <SECONDS|default>]]",
      "  qvcfg log    <PORT> [read | follow | stats | clear]",
      "  qvcfg ble <PORT> [get | on | off]        (the BLE broadcast bearer, interface 1 on nRF52840 boards)",
      "  qvcfg wifi <PORT> [get | on | off | ssid NAME | psk PASS | psk clear | channel N | maxconn N]",
      pad(43, "(the WiFi access point this node OFFERS, ESP32 only)"),
      "  qvcfg mesh <PORT> [get | on | off | channel N]",
      pad(43, "(Orvane over ESP-NOW; every node needs the same channel)"),
      "  qvcfg wifi <PORT> sta [on | off | ssid NAME | psk PASS | psk clear]",
      pad(43, "(the upstream router this node JOINS, + its DHCP lease)"),
      "  qvcfg config <PORT> [KEY_REGEX]     (every setting as key: value; the argument filters keys)",
      "  qvcfg statuspage <PORT> [get | off | safe | full] [private | public]",
      "  qvcfg browse <PORT> <NODE> [PATH] [--identify]   (a Velder page of another node, fetched by the "
      "board)",
      "  qvcfg status <PORT>                 (uptime, boots, reset reason, counters)",
      "",
      "PORT example: COM7 (Windows) or /dev/ttyACM1 (Linux)",
      fmt::format("env      QVCFG_TIMEOUT_MS (reply timeout, default {}) and QVCFG_BAUD (default {};",
                  kDefaultTimeoutMs, kDefaultBaud),
      "         CDC-ACM ignores it) override the serial defaults for one invocation.",
      "auth HEX: 32 hex chars = 16-byte fingerprint, or 128 hex chars = 64-byte public key",
      "         (its fingerprint is derived and printed before sending)",
      "--iface N scopes get/set/duty/stats to on-board interface N via CMD_IFACE_WRAP;",
      "         omitted = interface 0 (bare command, pre-M5.5 compatible)",
      "--mode   full|pointtopoint|accesspoint|roaming|boundary|gateway (aliases: p2p, ap, gw)",
      "         the interface's Orvane mode; accesspoint/roaming shorten path expiry",
      "time     the node has no RTC. Without `time set` it free-runs a monotonic",
      "         counter (announces stay correctly ordered, but VESK timestamps are",
      "         wrong). `time set now` pushes this host's clock to fix that.",
      "tcp      the QVS TCP uplink's peer, a hostname (e.g.",
      "         hub.example.net:4965). `set` applies it and saves",
      "         it to NVS in the same run. Scope to a non-zero interface with --iface N.",
      "name     the display name peers see: the velder node listing and the",
      fmt::format("         vesk.delivery / vesk.propagation announces. Up to {} bytes of UTF-8,", kNameMax),
      "         no control characters. Persists immediately; takes effect on the next announce.",
      "announce `now` queues one full announce rotation (every destination once).",
      "         `interval` reads or sets how often the node announces on its own, in",
      "         seconds (`default` = 30 min). The node rounds to its poll period (~0.5 s)",
      "         and reports the value it will actually keep. Persists immediately.",
      "log      pull the node's own log lines (announces, duty gating, links, store",
      "         writes) over USB — no debug probe needed. `read` drains what is buffered,",
      "         `follow` keeps printing until Ctrl-C, `stats` shows buffered/dropped bytes.",
      "statuspage  the node-rendered page at /page/status.tvn. `off` (default): no such",
      "         page. `safe`: counters only — uptime, boots, reset reason, traffic, duty,",
      "         table occupancy. `full`: safe plus this node's hashes, its path table and",
      "         its open links. `private` (default): only a reader who identified on the",
      "         link and is in the management ACL (`qvcfg mgmt`), the same gate as",
      "         /status and /path. `public`: anyone who can fetch the page.",
      "         Persists immediately. Stored pages may use the same {{variables}}.",
      "status   the same numbers over USB, for a host that logs them (a Pi beside a",
      "         soak-test node). `boot` counts boots; `reset` says why the last one",
      "         happened (watchdog, pin, power-on…), which uptime alone cannot.",
  };
  std::string text;
  // Every line gets its newline here, the last one included, so the elements must not carry their
  // own.
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return text;
}

// The text is passed as an argument and not as the format string, because it contains braces that
// the formatter would otherwise try to read as fields.
void usage() { note("{}", usage_text()); }

// Fetches the value that follows a flag. On entry i must be the flag's own index; on success it is
// left on the value, so the caller's loop step moves on to the next flag. With the words --sf and
// 9 and i at 0, it returns 9 and leaves i at 1.
Res<std::string> next(const std::vector<std::string>& args, std::size_t& i) {
  ++i;
  // A flag in last place has no value and fails here, with i already moved past the end. The value
  // itself is not examined: in --sf --cr the second flag is returned as the value of the first.
  if (i >= args.size()) return fail("missing value for flag");
  return args[i];
}

namespace {

using Handler = Done (*)(const std::string& port, Words rest);

// What a subcommand does when its PORT is missing.
enum class NoPort : std::uint8_t {
  // The handler runs with an empty port string.
  Fine,        // needs none
  // The row's message is not used.
  Usage,       // help text, status 2
  // Ends with status 1, not 2, because the message goes through the common failure path in run.
  UsageError,  // help text, then the message as the failure
  // Also status 1, but without the long help; the message is usually the subcommand's own usage
  // line.
  Message,     // the message as the failure
};

// One row of the dispatch table. The text members are views, so they must refer to literals or
// constants that live as long as the program.
struct Subcommand {
  std::string_view name;
  NoPort no_port;
  // Read only for UsageError and Message, and left empty in rows with the other two rules.
  std::string_view message;
  // A plain function pointer, which lets the whole table be a compile-time constant. The handler
  // is responsible for checking the words it gets.
  Handler handler;
};

constexpr std::string_view kMissingPort = "missing PORT argument";

// Help that was asked for is a success and exits with 0, while the same text printed by run for a
// bad command line goes with status 2.
Done cmd_help(const std::string&, Words) {
  usage();
  return {};
}

// An alias is simply another row with the same handler, as with id and addr. The array's length is
// deduced, so a row can be added without changing a count. The NoPort rule matters only when the
// subcommand stands alone: get then prints the help and exits with 2, detect prints the help and
// an error and exits with 1, and heard prints only its usage line as the error and exits with 1.
constexpr std::array kTable = {
    Subcommand{"ports", NoPort::Fine, "", cmd_ports},
    Subcommand{"version", NoPort::Fine, "", cmd_version},
    Subcommand{"--version", NoPort::Fine, "", cmd_version},
    Subcommand{"-V", NoPort::Fine, "", cmd_version},
    Subcommand{"help", NoPort::Fine, "", cmd_help},
    Subcommand{"--help", NoPort::Fine, "", cmd_help},
    Subcommand{"-h", NoPort::Fine, "", cmd_help},
    Subcommand{"detect", NoPort::UsageError, kMissingPort, cmd_detect},
    Subcommand{"addr", NoPort::UsageError, kMissingPort, cmd_addr},
    Subcommand{"id", NoPort::UsageError, kMissingPort, cmd_addr},
    Subcommand{"ifaces", NoPort::UsageError, kMissingPort, cmd_ifaces},
    Subcommand{"wipe", NoPort::UsageError, kMissingPort, cmd_wipe},
    Subcommand{"reboot", NoPort::UsageError, kMissingPort, cmd_reboot},
    Subcommand{"bootloader", NoPort::UsageError, kMissingPort, cmd_bootloader},
    Subcommand{"get", NoPort::Usage, "", cmd_get},
    Subcommand{"status", NoPort::Usage, "", cmd_status},
    Subcommand{"stats", NoPort::UsageError, "missing PORT", cmd_stats},
    Subcommand{"time", NoPort::Usage, "", cmd_time},
    Subcommand{"log", NoPort::Usage, "", cmd_log},
    Subcommand{"set", NoPort::Usage, "", cmd_set},
    Subcommand{"config", NoPort::Message, "usage: qvcfg config <PORT> [KEY_REGEX]", cmd_config},
    Subcommand{"send", NoPort::Usage, "", cmd_send},
    Subcommand{"zrc", NoPort::Usage, "", cmd_zrc},
    Subcommand{"mbox", NoPort::Usage, "", cmd_mbox},
    Subcommand{"heard", NoPort::Message, "usage: qvcfg heard <PORT> [list | <HASH> | clear]", cmd_heard},
    Subcommand{"browse", NoPort::Message, kBrowseUsage, cmd_browse},
    Subcommand{"velder", NoPort::Message, kVelderUsage, cmd_velder},
    Subcommand{"paths", NoPort::Message, "qvcfg paths <PORT> [list | renew <HASH> | drop <HASH>]", cmd_paths},
    Subcommand{"sense", NoPort::Message, kSenseUsageText, cmd_sense},
    Subcommand{"duty", NoPort::Usage, "", cmd_duty},
    Subcommand{"announce", NoPort::Usage, "", cmd_announce},
    Subcommand{"transport", NoPort::Usage, "", cmd_transport},
    Subcommand{"relay", NoPort::Usage, "", cmd_relay},
    Subcommand{"prop", NoPort::Usage, "", cmd_prop},
    Subcommand{"probe", NoPort::Message, "qvcfg probe <PORT> [get | on | off]", cmd_probe},
    Subcommand{"name", NoPort::Usage, "", cmd_name},
    Subcommand{"page", NoPort::Usage, "", cmd_page},
    Subcommand{"pages", NoPort::UsageError, "pages: missing PORT", cmd_pages},
    Subcommand{"statuspage", NoPort::Usage, "", cmd_statuspage},
    Subcommand{"auth", NoPort::Usage, "", cmd_auth},
    Subcommand{"mgmt", NoPort::UsageError, "mgmt: missing PORT", cmd_mgmt},
    Subcommand{"wifi", NoPort::Message, kWifiUsage, cmd_wifi},
    Subcommand{"ble", NoPort::Message, "usage: qvcfg ble <PORT> [get | on | off]", cmd_ble},
    Subcommand{"tcp", NoPort::Usage, "", cmd_tcp},
    Subcommand{"mesh", NoPort::Message, kMeshUsage, cmd_mesh},
};

// Compares whole names, case included, so abbreviations are not recognised. The first matching row
// wins, which means a second row with the same name would never be reached. The pointer refers to
// the static table and stays valid.
const Subcommand* find(std::string_view word) {
  for (const auto& s : kTable) {
    if (s.name == word) return &s;
  }
  return nullptr;
}

}  // namespace

// Expects the program name at index 0, the subcommand at 1, the port at 2 and the handler's words
// from 3 on. For qvcfg duty COM7 --iface 1 the port is COM7 and the words are --iface and 1.
int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    usage();
    return 2;
  }
  const Subcommand* sub = find(args[1]);
  // This must precede any use of sub, which is null for an unknown word. The error line comes
  // before the help text.
  if (sub == nullptr) {
    note("error: unknown subcommand '{}'\n\n", args[1]);
    usage();
    return 2;
  }
  Done result;
  // Only the number of arguments is tested, not whether the third looks like a port: qvcfg get
  // --iface passes this point and --iface is taken as the port name.
  if (args.size() == 2 && sub->no_port != NoPort::Fine) {
    // The help is shown for Usage and UsageError alike. Only then does the next line let Usage
    // leave with status 2, so swapping the two would lose its help text.
    if (sub->no_port != NoPort::Message) usage();
    if (sub->no_port == NoPort::Usage) return 2;
    // Stored as a failure and not printed here, so a missing port is reported in the same form as
    // a handler's own error.
    result = Failure{std::string(sub->message)};
  } else {
    // The port stays empty only for subcommands that need none, such as a bare qvcfg ports.
    const std::string port = args.size() > 2 ? args[2] : std::string();
    // The length check keeps subspan from starting beyond the end when only two arguments were
    // given. The words are a view into args and not a copy, so they are valid while run is
    // executing and a handler must not store them for later.
    const Words rest = args.size() > 3 ? Words(args).subspan(3) : Words();
    result = sub->handler(port, rest);
  }
  // Writes out what the handler printed before the error line follows, so buffered output cannot
  // turn up after the message that ended it.
  std::fflush(console().out);
  if (!result.ok()) {
    // An empty message: the command has already said why it failed.
    if (!result.error().message.empty()) note("error: {}\n", result.error().message);
    // The status is 1 even when no message was printed, so a command that reported the reason
    // itself still counts as failed.
    return 1;
  }
  return 0;
}

}  // namespace qvcfg
