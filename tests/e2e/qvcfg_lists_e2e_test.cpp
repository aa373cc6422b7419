// qvcfg's identity list, name, page, status page and bearer commands against
// one running node: every command prints its texts from the node's real
// replies, and after a reboot the lists, name, page and status page are
// back while the relay block, kept in memory only, is the shipped one.

#include <fmt/format.h>

#include <fstream>

#include "orvane_core/hex.hpp"
#include "orvane_crypto/sha256.hpp"
#include "pondra_harness.hpp"
#include "qvcfg_cases.hpp"

namespace orvane_e2e {
namespace {

using orvane_core::hex;

// Two hex digits per byte, so repeat("a1", 16) gives the 32 digits of a 16-byte identity hash. A
// count of zero or less gives an empty string.
std::string repeat(std::string_view pair, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += pair;
  return out;
}

// Added to the auth list by hash and never deleted before the reboot, so it is the entry that must
// still be listed afterwards.
const std::string kFpA = repeat("a1", 16);
const std::string kFpB = repeat("b1", 16);
// Added to the management list and deleted again before the reboot, so only kFpB may come back.
const std::string kFpC = repeat("c1", 16);
// Seven bytes: "Hill", a space and the two bytes of U+0101. The second of those, 0x81, would look
// like a control character to a filter that worked on single bytes. The boot log's "(7 B)" below
// depends on this length.
const std::string kName = "Hill \xC4\x81";  // "ā" is no control character
// 12 + 8 = 20 bytes with both line feeds. The final one counts in the size `page get` prints, but
// adds no empty line to the output.
const std::string kNodePage = "> Hill page\nwelcome\n";

// What the tool prints for each refusal code the node answers here.
const std::string kBadValue = "error: device rejected: bad value (out of range / capability ceiling) (0x02)";
const std::string kStoreFailed = "error: device rejected: NVS store failed (0x03)";

// The page a node generates for its name, as `page get` prints it.
std::vector<std::string> default_page(const std::string& name) {
  // The size is counted in bytes on the unsplit text, which has no final line feed: 141 bytes
  // besides the name, so 159 for "emcomm orvane node" and 148 for the seven-byte kName.
  const std::string page = ">" + name +
                           "\n\nAutomated public Orvane node. No operator monitors this link.\n\n"
                           "Conditions of use: best-effort relay. Be considerate of the shared airtime.";
  // These are the same words split at each line feed, with a blank line as an empty element. A
  // change to the text above must be made here too, or size and lines disagree.
  return {fmt::format("{} bytes:", page.size()),
          ">" + name,
          "",
          "Automated public Orvane node. No operator monitors this link.",
          "",
          "Conditions of use: best-effort relay. Be considerate of the shared airtime."};
}

// Only the hold value differs between the two uses: "all" after it is set, "unknown" after the
// reboot. The other four must read the same both times.
std::vector<std::string> relay_block(std::string_view hold) {
  return {fmt::format("hold        : {}", hold), "stand-down  : siblings", "rediscover  : second",
          "path-answer : nearest", "window-cap  : 10000 ms"};
}

using Case = ToolCase;

class QvcfgLists : public ToolOnOneNode {};

// The cases build on each other: a listing expects what earlier commands left, and the table after
// the reboot expects the end state of the one before it. Adding, removing or moving a case can
// change the results expected further down.
TEST_F(QvcfgLists, CommandsPrintTheNodesStateAndStoredOnesOutliveAReboot) {
  start();
  // A fatal assertion in a helper returns from that helper alone, so the test has to stop itself
  // here or it would go on without a node.
  ASSERT_FALSE(HasFatalFailure());
  // Taken once and used again after the second start, so the expected texts rely on the node
  // coming back under the same port name.
  const std::string p = port();

  // A public key stands for the first half of its SHA-256.
  std::vector<std::uint8_t> key(64);
  // Bytes 0 to 63, all different, so a key cut short or reordered on its way would give another
  // hash.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const orvane_crypto::Digest digest = orvane_crypto::sha256(key);
  // 16 of the digest's 32 bytes, written as 32 hex digits: the form in which the key is listed and
  // deleted below.
  const std::string key_fp = hex(std::span(digest).first(16));

  // Text from the node reaches the terminal without its control characters.
  const std::string raw_page = "\x1b[2J hello";
  // The escape byte becomes U+FFFD, three bytes in UTF-8, and the rest stays. The sizes expected
  // below are still those of the raw page, 10 bytes, not the 12 shown.
  const std::string shown_page = "\xEF\xBF\xBD[2J hello";
  const fs::path page_file = tree_.root() / "page.tvn";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // tool reads the file.
  std::ofstream(page_file) << kNodePage;

  // With the status page off these two lines are the whole answer. Once it is on, a third line
  // follows them, as the last case of the test shows.
  const std::vector<std::string> empty_acl = {"management ACL empty — remote management is REFUSED",
                                              "(add an identity hash to enable `qvstatus -R` / `qvpath -R`)"};
  const std::vector<std::string> wifi_absent = {"wifi: not supported on this board (no WiFi radio)"};
  // Expected again after the reboot, which also shows that the refused `mesh on` and `mesh
  // channel` left nothing behind.
  const std::vector<std::string> mesh_off = {
      "mesh    : off", "channel : unset (firmware uses 1)",
      "WARNING: this firmware has no mesh role - the setting is stored but inert",
      "         (a board build with the ESP-NOW mesh role enabled is needed for it to take effect)",
      "note    : every node in one mesh must share a channel - ESP-NOW does not negotiate"};
  const std::string page_full = "(/page/status.tvn also shows this node's hashes, path table and links)";
  // Setting a value adds the RAM note to the block, while the plain `relay` after the reboot
  // prints the block alone.
  std::vector<std::string> relay_ram = relay_block("all");
  relay_ram.push_back("(RAM only — a reboot restores what the firmware shipped)");
  const std::string public_note = "(public: served to ANYONE who can fetch it)";
  const std::string private_note =
      "(private: served only to a reader who identified on the link and is in the management ACL — "
      "`qvcfg mgmt`)";

  // Each row holds the command, its words, the exit status, the output lines and the error text.
  // The reboot has to stay last, since the node's process ends with it.
  check({
      {"auth", {"list"}, 0, {"(empty)"}, ""},
      {"auth", {"add", kFpA}, 0, {"added " + kFpA}, ""},
      {"auth",
       {"add", hex(key)},
       0,
       {"derived fp " + key_fp + " from 64-byte public key", "added " + key_fp},
       ""},
      {"auth", {"list"}, 0, {kFpA, key_fp}, ""},
      {"auth", {"del", key_fp}, 0, {"deleted " + key_fp}, ""},
      {"auth", {"del", key_fp}, 1, {}, kBadValue},

      {"mgmt", {}, 0, empty_acl, ""},
      {"mgmt",
       {"add", kFpB},
       0,
       {"added " + kFpB + " (ACL now 1 entry(ies))", "(persisted immediately)"},
       ""},
      {"mgmt",
       {"add", kFpC},
       0,
       {"added " + kFpC + " (ACL now 2 entry(ies))", "(persisted immediately)"},
       ""},
      {"mgmt", {"del", kFpC}, 0, {"deleted " + kFpC + " (ACL now 1 entry(ies))"}, ""},

      {"statuspage", {}, 0, {"status page: off, private", "(/page/status.tvn is not served)"}, ""},
      {"statuspage",
       {"public", "full"},
       0,
       {"status page: full, public", page_full, public_note, "(persisted immediately)"},
       ""},
      {"mgmt",
       {"list"},
       0,
       {"1 identity(ies) may manage this node:", "  " + kFpB,
        "status page: full mode, public (readable by anyone — `qvcfg statuspage <PORT> private` gates it on "
        "this list)"},
       ""},
      {"statuspage",
       {"private"},
       0,
       {"status page: full, private", page_full, private_note, "(persisted immediately)"},
       ""},

      // The generated page follows the name until a page of the host's own
      // is stored.
      {"name", {}, 0, {"name: emcomm orvane node"}, ""},
      {"page", {"get"}, 0, default_page("emcomm orvane node"), ""},
      {"name",
       {"set", "Hill", "\xC4\x81"},
       0,
       {"name: " + kName, "(persisted immediately — announced under this name from the next rotation;",
        " `qvcfg announce " + p + "` pushes it out now)"},
       ""},
      {"page", {"get"}, 0, default_page(kName), ""},
      {"page", {"set-text", raw_page}, 0, {fmt::format("stored {} bytes", raw_page.size())}, ""},
      {"page", {"get"}, 0, {fmt::format("{} bytes:", raw_page.size()), shown_page}, ""},
      {"page", {"set", page_file.string()}, 0, {fmt::format("stored {} bytes", kNodePage.size())}, ""},
      {"page", {"get"}, 0, {fmt::format("{} bytes:", kNodePage.size()), "> Hill page", "welcome"}, ""},

      // This build keeps no page slots: the upload's first step is refused.
      {"pages", {}, 0, {"0 page(s) stored (firmware reports no paths — update it to see them)"}, ""},
      {"pages", {"put", "1", "/page/more.tvn", page_file.string()}, 1, {}, kStoreFailed},
      {"pages", {"clear", "1"}, 1, {}, kStoreFailed},

      // The simulator has no Wi-Fi, BLE, TCP uplink or mesh radio.
      {"wifi", {}, 0, wifi_absent, ""},
      {"wifi", {"ssid", "net"}, 1, {}, kStoreFailed},
      // The node takes the tool's clear marker, and then cannot store.
      {"wifi", {"psk", "clear"}, 1, {}, kStoreFailed},
      {"wifi",
       {"on"},
       1,
       {},
       kBadValue +
           "\n(the node refuses to switch on until a name and an 8-63 character passphrase are set: "
           "`qvcfg wifi " +
           p + " ssid NAME` then `psk PASS`)"},
      {"wifi", {"sta"}, 0, {"wifi.sta: not supported on this board (no WiFi radio)"}, ""},
      {"wifi",
       {"sta", "on"},
       1,
       {},
       kBadValue + "\n(name the network first: `qvcfg wifi " + p +
           " sta ssid NAME`; a passphrase is optional, an open network is legal to join)"},
      {"ble", {}, 0, {"ble: off", "(this board has no BLE interface)"}, ""},
      {"ble", {"on"}, 1, {}, kBadValue},
      {"tcp", {}, 1, {}, kBadValue},
      {"tcp", {"set", "hub.example.net:4965"}, 1, {}, kBadValue},
      {"mesh", {}, 0, mesh_off, ""},
      {"mesh", {"on"}, 1, {}, kStoreFailed},
      {"mesh", {"channel", "6"}, 1, {}, kStoreFailed},

      // Held in memory only.
      {"relay", {"hold=all"}, 0, relay_ram, ""},
      {"reboot", {}, 0, {"reboot acknowledged — device resetting"}, ""},
  });
  ASSERT_FALSE(HasFatalFailure());
  // The simulated node exits on a reboot instead of coming back by itself, so the test waits for
  // that end before it starts the node again.
  const auto exit = node_->wait_exit();
  ASSERT_TRUE(exit) << node_->transcript();
  ASSERT_TRUE(exit->ok(0)) << describe(*exit) << "\n" << node_->transcript();

  start();
  ASSERT_FALSE(HasFatalFailure());
  // One key, because key_fp was deleted before the reboot and kFpA was not.
  EXPECT_TRUE(node_->wait_for("[auth] boot n=1 keys (nvs)")) << node_->transcript();
  // One entry again: the deletion of kFpC was stored as well, though `mgmt del` prints no note
  // about saving.
  EXPECT_TRUE(node_->wait_for("[mgmt] boot acl n=1 keys (nvs)")) << node_->transcript();
  EXPECT_TRUE(node_->wait_for("[cfg] boot node name set by operator (7 B)")) << node_->transcript();
  EXPECT_TRUE(node_->wait_for(fmt::format("[page] boot {}B (nvs)", kNodePage.size()))) << node_->transcript();

  // The first rows read the state back before anything is changed; the clears come last because
  // they empty the lists those rows check.
  check({
      {"auth", {"list"}, 0, {kFpA}, ""},
      {"mgmt",
       {},
       0,
       {"1 identity(ies) may manage this node:", "  " + kFpB,
        "status page: full mode, private (readable by the identities above only)"},
       ""},
      {"statuspage", {"get"}, 0, {"status page: full, private", page_full, private_note}, ""},
      {"name", {"get"}, 0, {"name: " + kName}, ""},
      // The stored page wins over the name from now on.
      {"name",
       {"set", "Ridge"},
       0,
       {"name: Ridge", "(persisted immediately — announced under this name from the next rotation;",
        " `qvcfg announce " + p + "` pushes it out now)"},
       ""},
      {"page", {"get"}, 0, {fmt::format("{} bytes:", kNodePage.size()), "> Hill page", "welcome"}, ""},
      {"relay", {}, 0, relay_block("unknown"), ""},
      {"wifi", {}, 0, wifi_absent, ""},
      {"mesh", {}, 0, mesh_off, ""},

      {"auth", {"clear"}, 0, {"cleared all authorized keys"}, ""},
      {"auth", {"list"}, 0, {"(empty)"}, ""},
      {"mgmt", {"clear"}, 0, {"management ACL cleared — remote management is REFUSED again"}, ""},
      {"mgmt",
       {},
       0,
       {empty_acl[0], empty_acl[1],
        "status page: full mode, private (readable by the identities above — none yet, "
        "so nobody)"},
       ""},
  });
}

}  // namespace
}  // namespace orvane_e2e
