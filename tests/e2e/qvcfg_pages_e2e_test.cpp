// qvcfg's velder, browse and zrc against one running node that runs no host
// application: the page node switches and stays switched across a restart,
// a browse ends at once on the board's refusal whichever application byte
// asked, and relay chat with standard input closed ends on its quiet limit.

#include <fmt/format.h>

#include "pondra_harness.hpp"
#include "qvcfg_cases.hpp"

namespace orvane_e2e {
namespace {

const std::string kNode = "00112233445566778899aabbccddeeff";
const std::string kOn = "velder: on (default): veldergrid.node announced, pages served";
const std::string kOff = "velder: off: not announced, no page served";
const std::string kZrcUsage =
    "error: usage: qvcfg zrc <PORT> <HUB-HEX-32> [--nick N] [--join ROOM]... [--say TEXT]... [--wait S]";

using Case = ToolCase;

class QvcfgPages : public ToolOnOneNode {};

TEST_F(QvcfgPages, VelderSwitchesThePageNodeAndTheSwitchOutlivesARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());

  check({
      {"velder", {}, 0, {kOn}, ""},
      {"velder", {"get"}, 0, {kOn}, ""},
      {"velder", {"status"}, 1, {}, "error: qvcfg velder <PORT> [get | on | off]"},
      {"velder", {"get", "on"}, 1, {}, "error: qvcfg velder <PORT> [get | on | off]"},
      {"velder", {"off"}, 0, {kOff}, ""},
  });
  EXPECT_TRUE(node_->wait_for("[page] Velder node off (persisted) (0 announces queued)"))
      << node_->transcript();
  check({
      {"velder", {"get"}, 0, {kOff}, ""},
      // Switching to the state it is in changes nothing and says so.
      {"velder", {"off"}, 0, {kOff}, ""},
  });
  ASSERT_FALSE(HasFailure());

  node_->stop();
  start();
  ASSERT_FALSE(HasFatalFailure());
  check({
      {"velder", {}, 0, {kOff}, ""},
      {"velder", {"on"}, 0, {kOn}, ""},
  });
  EXPECT_TRUE(node_->wait_for("[page] Velder node on (persisted) (")) << node_->transcript();
  check({{"velder", {"get"}, 0, {kOn}, ""}});
}

TEST_F(QvcfgPages, BrowseAndRelayChatEndCleanlyOnANodeWithoutApplications) {
  start();
  ASSERT_FALSE(HasFatalFailure());

  const std::string cannot = "error: browse: this board cannot fetch pages";
  check({
      // Refused before the port is opened.
      {"browse", {}, 1, {}, "error: qvcfg browse <PORT> <NODE> [PATH] [--identify]"},
      {"browse", {"--identify"}, 1, {}, "error: qvcfg browse <PORT> <NODE> [PATH] [--identify]"},
      // The node answers under the application byte it was asked with: a
      // plain fetch and an identified one both hear the refusal at once.
      {"browse", {kNode}, 1, {}, cannot},
      {"browse", {kNode, "/page/other.tvn"}, 1, {}, cannot},
      {"browse", {"--identify", kNode}, 1, {}, cannot},
      {"browse", {kNode, "/page/index.tvn", "--identify"}, 1, {}, cannot},

      {"zrc", {}, 1, {}, kZrcUsage},
      {"zrc", {kNode, "--wait"}, 1, {}, kZrcUsage},
      {"zrc", {kNode, "--wait", "-5"}, 1, {}, kZrcUsage},
      // The node's answer to the open request is no event: nothing is
      // printed until the quiet limit closes the chat, and the end of
      // standard input ends nothing.
      {"zrc", {kNode, "--wait", "1"}, 0, {"(quiet for 1 s: closing)"}, ""},
      {"zrc",
       {kNode, "--nick", "me", "--join", "#x", "--say", "hello", "--say", "again", "--wait", "+2"},
       0,
       {"(quiet for 2 s: closing)"},
       ""},
  });
  ASSERT_FALSE(HasFailure());

  // The node is still at its door after all of them.
  check({{"velder", {"get"}, 0, {kOn}, ""}});
}

}  // namespace
}  // namespace orvane_e2e
