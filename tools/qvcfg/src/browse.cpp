/*
 * Fetches a page of another node through the attached board, and reads or switches the board's own
 * page node. For a fetch, the words are checked before the port is opened, packed into one request
 * frame and sent; browse_on then listens on the same link, sending keep-alives, until the page, a
 * refusal, an error or the deadline ends it. The velder command is a single request and reply.
 */
#include "qvcfg/browse.hpp"

#include <algorithm>

#include "orvane_core/sat.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_tarvik_proto/app_session.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/text.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;
using orvane_core::sat_add;
using orvane_hostlink::Clock;
using orvane_hostlink::Link;

namespace {

constexpr std::uint64_t kUsPerS = 1'000'000;
// The request carries the path after the application byte and the hash, in
// one frame the node's decoder must hold.
constexpr std::size_t kPathMax = orvane_hdlc::HostDeframer::kMaxData - 1 - 16;

std::string_view refusal_of(std::optional<std::uint8_t> status) {
  // A missing status is looked up as 0xFF and is meant to reach the default text, so that value
  // must stay unused by the cases. Fetching and done are handled in browse_on before this is
  // called.
  switch (status.value_or(0xFF)) {
    case proto::PAGE_BUSY: return "the board is fetching another page";
    case proto::PAGE_NO_PATH: return "no path to that node yet; the board asked for one";
    case proto::PAGE_NO_ANSWER: return "the node did not answer";
    case proto::PAGE_TOO_LARGE: return "the page is too large for this board";
    case proto::PAGE_NOT_A_PAGE: return "not a page address";
    case proto::PAGE_CANNOT_FETCH: return "this board cannot fetch pages";
    default: return "an answer this qvcfg does not know";
  }
}

}  // namespace

Res<BrowseArgs> parse_browse_args(Words words) {
  BrowseArgs a;
  std::vector<std::string_view> positional;
  for (const auto& w : words) {
    // The flag may stand anywhere among the words. The others keep their order, the first being
    // the node's hash and the second the path.
    if (w == "--identify") {
      a.identify = true;
    } else {
      positional.push_back(w);
    }
  }
  if (positional.empty()) return Failure{std::string(kBrowseUsage)};
  auto node = parse_dest_hash(positional[0]);
  if (!node) return node.error();
  a.node = *node;
  if (positional.size() > 1) a.path = positional[1];
  if (a.path.size() > kPathMax) {
    return fail("browse: PATH is {} bytes, the node takes at most {}", a.path.size(), kPathMax);
  }
  return a;
}

// The path has no length field or terminator: it runs to the end of the frame. A 16-byte hash with
// the path /page/status.tvn gives 1 + 16 + 16 = 33 bytes.
Bytes browse_request(const BrowseArgs& args) {
  Bytes d;
  d.reserve(1 + args.node.size() + args.path.size());
  d.push_back(args.identify ? proto::APP_PAGE_IDENTIFIED : proto::APP_PAGE);
  d.insert(d.end(), args.node.begin(), args.node.end());
  d.insert(d.end(), args.path.begin(), args.path.end());
  return d;
}

Done browse_on(Port& port, const BrowseArgs& args, Clock& clock) {
  Link link(port, clock);
  if (auto st = link.send(proto::CMD_APP_SESSION, browse_request(args)); !st)
    return fail("write error: {}", st.error().text);
  const std::uint64_t start = clock.now_us();
  // The deadline is set once, so progress messages do not extend it. The saturating sum cannot
  // wrap round to a time already past.
  const std::uint64_t deadline = sat_add(start, kBrowseWaitS * kUsPerS);
  KeepAlive keep_alive(link, start);
  for (;;) {
    if (auto st = keep_alive.tick(clock.now_us()); !st) return st;
    // The wait ends at whichever comes first, the deadline or the next keep-alive. Nothing
    // received can therefore mean either, and the clock is read again below: with a keep-alive due
    // after 5 s and a deadline at 30 s, the first wake-up only leads back to tick.
    auto got = link.recv(std::min(deadline, keep_alive.due_us()));
    if (!got) return fail("read error: {}", got.error().text);
    if (!*got) {
      if (clock.now_us() >= deadline) return fail("browse: no page in {} s", kBrowseWaitS);
      continue;
    }
    const auto& f = **got;
    // Unrelated frames can arrive on the same link and are skipped. The empty check also makes
    // reading data[0] below valid.
    if (f.cmd != proto::CMD_APP_SESSION || f.data.empty()) continue;
    // A node without page fetching echoes the application byte it was
    // asked with, so an identified fetch hears its refusal under its own.
    const bool ours =
        f.data[0] == proto::APP_PAGE || (args.identify && f.data[0] == proto::APP_PAGE_IDENTIFIED);
    if (!ours) continue;
    // A reply of one byte has no status. The empty optional equals neither fetching nor done, so
    // it ends as an unknown answer.
    const std::optional<std::uint8_t> status =
        f.data.size() > 1 ? std::optional<std::uint8_t>(f.data[1]) : std::nullopt;
    if (status == proto::PAGE_FETCHING) {
      say("fetching {}{}...\n", args.path, args.identify ? ", identified" : "");
      continue;
    }
    if (status == proto::PAGE_DONE) {
      // The offset is capped at the reply's length because a subspan past the end is undefined; a
      // reply with no text prints as an empty page.
      const auto page = std::span(f.data).subspan(std::min<std::size_t>(f.data.size(), proto::PAGE_TEXT_AT));
      say("{}\n", node_text(page));
      return {};
    }
    return fail("browse: {}", refusal_of(status));
  }
}

Done cmd_browse(const std::string& port, Words rest) {
  auto args = parse_browse_args(rest);
  if (!args) return args.error();
  return with_port(port, [&](Port& p) { return browse_on(p, *args); });
}

// ---- velder ----

Done velder_on(Port& port, Words rest) {
  // The option byte alone asks for the current state; a second byte of 1 or 0 changes it.
  Bytes payload = {proto::NODE_OPT_PAGE_NODE};
  if (rest.size() > 1) return Failure{std::string(kVelderUsage)};
  const std::string_view word = word_at(rest, 0);
  if (word == "on") {
    payload.push_back(1);
  } else if (word == "off") {
    // No word at all means get, but an empty string given as a word is refused.
    payload.push_back(0);
  } else if (!rest.empty() && word != "get") {
    return Failure{std::string(kVelderUsage)};
  }
  Link link(port);
  auto r = link.request(proto::CMD_NODE_OPT, payload, proto::CMD_NODE_OPT, reply_timeout_ms());
  if (!r) {
    const auto& e = r.error();
    // A bad value refusal is taken to mean that the build lacks the feature, which is reported as
    // a normal answer. Other errors fail the command.
    if (e.kind == orvane_hostlink::Error::Kind::Refused && e.code == proto::REFUSE_BAD_VALUE) {
      say("velder: not in this build (no Velder node, no pages)\n");
      return {};
    }
    return Failure{worded(e)};
  }
  // The state printed is the one in the node's reply, also after on or off, and not the one asked
  // for.
  const bool on = r->size() >= 2 && (*r)[1] == 1;
  say("velder: {}\n",
      on ? "on (default): veldergrid.node announced, pages served" : "off: not announced, no page served");
  return {};
}

Done cmd_velder(const std::string& port, Words rest) {
  return with_port(port, [rest](Port& p) { return velder_on(p, rest); });
}

}  // namespace qvcfg
