/*
 * Maps one input to one command: the first byte indexes a fixed table, and the chosen entry
 * usually drives its command over a ReplyPort that turns the remaining bytes into reply frames.
 * Command words are constants, so what varies between runs comes from the board's side. The last
 * entry opens no port and formats a port listing straight from the bytes. The table is built once
 * and shared, while ports and clocks belong to a single run. The command's Done goes back to the
 * caller, failure included.
 */
#pragma once

// The tool's commands against a board whose every reply comes from the
// input: the reply deframer and each command's record decoders and
// printers, and the frames a node pushes while the tool follows a message,
// a chat or a page fetch. The seeds program runs its seeds here, to see
// what each prints.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/browse.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/lists.hpp"
#include "qvcfg/mailbox.hpp"
#include "qvcfg/network.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/send.hpp"
#include "qvcfg/survey.hpp"
#include "qvcfg/text.hpp"
#include "qvcfg/zrc.hpp"
#include "reply_port.hpp"

namespace orvane_fuzz::tool_commands {

namespace tp = orvane_tarvik_proto;
using orvane_fuzz::FakeClock;
using orvane_fuzz::ReplyPort;
using qvcfg::Done;
using qvcfg::Port;
using Words = std::vector<std::string>;

// Thirty-two hex digits, so 16 bytes, given as the first word to browse, zrc and send. All three
// parsers must accept it, since parsed() aborts on a refusal.
inline constexpr std::string_view kHash = "00112233445566778899aabbccddeeff";

// Unwraps the result of parsing constant words. These do not depend on the input, so a refusal
// means the table and a parser disagree; aborting shows that at once, where returning the error
// would leave the entry testing nothing.
template <class T>
T parsed(qvcfg::Res<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// A command on the port, as the dispatcher would run it.
using Command = std::function<Done(orvane_fuzz::Input&)>;

// The closure keeps its own copy of run and makes a new port per call, so no pending bytes or
// answer count carry over between inputs. The port has no clock, so a read with nothing pending
// times out at once.
inline Command on_replies(std::function<Done(Port&)> run) {
  return [run](orvane_fuzz::Input& in) {
    ReplyPort port(in);
    return run(port);
  };
}

// Commands that follow what the node pushes, on the fake clock.
inline Command on_pushes(std::uint8_t pushed, std::function<Done(Port&, FakeClock&)> run) {
  return [pushed, run](orvane_fuzz::Input& in) {
    // Declared before the port, which keeps a pointer to it. Each call starts from the same time,
    // and once the input is used up an empty read adds 500 ms: a 10 s wait on this clock ends
    // after 20 such reads.
    FakeClock clock;
    ReplyPort port(in, clock, pushed);
    return run(port, clock);
  };
}

inline const std::vector<Command>& commands() {
  // Built on the first call and reused. Entries capture none, words and no_sleep by copy, because
  // those locals are gone once the building lambda returns.
  static const std::vector<Command> all = [] {
    const Words none;
    const auto words = [](Words w) { return w; };
    // Handed to sense_on as its pause; it returns at once, so repeated samples cost no real time.
    const qvcfg::Sleep no_sleep = [](std::chrono::milliseconds) {};
    std::vector<Command> c = {
        on_replies([](Port& p) { return qvcfg::status_on(p); }),
        on_replies([](Port& p) { return qvcfg::stats_on(p, 0); }),
        on_replies([](Port& p) { return qvcfg::detect_on(p); }),
        on_replies([](Port& p) { return qvcfg::addr_on(p); }),
        on_replies([](Port& p) { return qvcfg::ifaces_on(p); }),
        on_replies([](Port& p) { return qvcfg::get_on(p, std::nullopt); }),
        on_replies([none](Port& p) { return qvcfg::heard_on(p, "fuzz", none); }),
        on_replies([none](Port& p) { return qvcfg::paths_on(p, "fuzz", none); }),
        on_replies([none](Port& p) { return qvcfg::duty_on(p, "fuzz", 0, none); }),
        on_replies([none](Port& p) { return qvcfg::time_on(p, none); }),
        on_replies([words](Port& p) { return qvcfg::pages_on(p, words({"list"})); }),
        on_replies([words](Port& p) { return qvcfg::auth_on(p, words({"list"})); }),
        on_replies([none](Port& p) { return qvcfg::relay_on(p, none); }),
        on_replies([](Port& p) { return qvcfg::print_wifi_sta(p); }),
        // Mailbox reads: other nodes' messages.
        on_replies([words](Port& p) {
          return qvcfg::mbox_on(p, words({"read", "0"}));
        }),
        on_replies([words](Port& p) { return qvcfg::mbox_on(p, words({"pop"})); }),
        on_replies([words](Port& p) { return qvcfg::mbox_on(p, words({"count"})); }),
        on_replies([words](Port& p) { return qvcfg::mbox_on(p, words({"access"})); }),
        on_replies([words](Port& p) { return qvcfg::mbox_on(p, words({"writers"})); }),
        // A page of another node; relay chat; a message followed to its proof.
        on_pushes(tp::CMD_APP_SESSION,
                  [](Port& p, FakeClock& clock) {
                    qvcfg::BrowseArgs args = parsed(qvcfg::parse_browse_args(Words{std::string(kHash)}));
                    args.identify = true;
                    return qvcfg::browse_on(p, args, clock);
                  }),
        on_pushes(tp::CMD_APP_SESSION,
                  [](Port& p, FakeClock& clock) {
                    const auto args = parsed(qvcfg::parse_zrc_args(
                        Words{std::string(kHash), "--join", "#a", "--join", "#b", "--say", "hi"}));
                    // Both lines are queued before the chat starts, because nothing pushes to the
                    // channel while zrc_on runs.
                    qvcfg::LineChannel lines;
                    lines.push({"a line", false});
                    lines.push({std::string(1024, 'x'), true});
                    return qvcfg::zrc_on(p, args, lines, clock);
                  }),
        on_pushes(tp::CMD_MSG_SEND,
                  [](Port& p, FakeClock& clock) {
                    const auto args = parsed(qvcfg::parse_send_args(Words{std::string(kHash), "hello"}));
                    return qvcfg::send_on(p, args, clock);
                  }),
        on_replies([no_sleep](Port& p) {
          return qvcfg::sense_on(p, parsed(qvcfg::parse_sense(Words{"--samples", "2"})), no_sleep);
        }),
        on_replies([no_sleep](Port& p) {
          return qvcfg::sense_on(p, parsed(qvcfg::parse_sense(Words{"--cad", "--repeat", "3"})), no_sleep);
        }),
        on_replies([none](Port& p) { return qvcfg::log_on(p, "fuzz", none); }),
        on_replies([](Port& p) { return qvcfg::config_on(p, "fuzz", qvcfg::ConfigFilter{}); }),
        // Names, pages and network names the node keeps.
        on_replies([none](Port& p) { return qvcfg::name_on(p, "fuzz", none); }),
        on_replies([words](Port& p) { return qvcfg::page_on(p, words({"get"})); }),
        on_replies([none](Port& p) { return qvcfg::statuspage_on(p, none); }),
        on_replies([none](Port& p) { return qvcfg::wifi_on(p, "fuzz", none); }),
        on_replies([none](Port& p) { return qvcfg::tcp_on(p, std::nullopt, none); }),
        on_replies([none](Port& p) { return qvcfg::ble_on(p, "fuzz", none); }),
        on_replies([none](Port& p) { return qvcfg::mesh_on(p, none); }),
        on_replies([none](Port& p) { return qvcfg::prop_on(p, none); }),
        on_replies([none](Port& p) { return qvcfg::probe_on(p, "fuzz", none); }),
        on_replies([none](Port& p) { return qvcfg::velder_on(p, none); }),
        on_replies([words](Port& p) { return qvcfg::announce_on(p, "fuzz", words({"interval"})); }),
        on_replies([none](Port& p) { return qvcfg::transport_on(p, none); }),
        on_replies([words](Port& p) { return qvcfg::mgmt_on(p, words({"list"})); }),
        // A USB device names itself in the port listing.
        [](orvane_fuzz::Input& in) {
          // Only the product text comes from the input, all of it and with no control bytes. It
          // passes through lossy_utf8 first, since raw input need not be valid UTF-8.
          qvcfg::SerialPortInfo info;
          info.name = "/dev/ttyACM0";
          info.type = qvcfg::SerialPortInfo::Type::Usb;
          info.product = qvcfg::lossy_utf8(in.rest());
          qvcfg::say("{}\n", qvcfg::port_line(info));
          return Done{};
        },
    };
    return c;
  }();
  return all;
}

// The command the first byte names, on the rest of the input.
inline Done run(Input& in) {
  const std::uint8_t which = in.byte();
  const auto& all = commands();
  // With the 40 entries above, byte 59 gives 59 % 40 = 19, the browse entry. Adding, removing or
  // moving entries changes what a stored input reaches: with 41 entries the same byte gives 18.
  return all[which % all.size()](in);
}

}  // namespace orvane_fuzz::tool_commands
