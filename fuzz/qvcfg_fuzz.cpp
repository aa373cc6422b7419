// The tool's commands against a board whose every reply comes from the
// input: the reply deframer and each command's record decoders and
// printers, and the frames a node pushes while the tool follows a message,
// a chat or a page fetch. Whatever reaches the user's terminal, results,
// notes and the failure the dispatcher would print, must be UTF-8 without
// controls that could drive it: much of it is other nodes' text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "orvane_core/utf8.hpp"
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

namespace {

namespace tp = orvane_tarvik_proto;
using orvane_fuzz::FakeClock;
using orvane_fuzz::ReplyPort;
using qvcfg::Done;
using qvcfg::Port;
using Words = std::vector<std::string>;

constexpr std::string_view kHash = "00112233445566778899aabbccddeeff";

// Line feeds and tabs are the only controls the tool itself writes.
void check_terminal_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = orvane_core::decode_utf8(text.substr(i));
    if (!c.ok()) std::abort();
    const char32_t cp = c.cp;
    if ((cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) std::abort();
    i += c.len;
  }
}

// Both of the tool's streams, into memory for the check.
class Captured {
 public:
  Captured() {
    out_file_ = ::open_memstream(&out_, &out_len_);
    err_file_ = ::open_memstream(&err_, &err_len_);
    if (out_file_ == nullptr || err_file_ == nullptr) std::abort();
    qvcfg::console() = qvcfg::Console{out_file_, err_file_};
  }
  ~Captured() {
    qvcfg::console() = qvcfg::Console{};
    std::fclose(out_file_);
    std::fclose(err_file_);
    check_terminal_text(std::string_view(out_, out_len_));
    check_terminal_text(std::string_view(err_, err_len_));
    std::free(out_);
    std::free(err_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

 private:
  char* out_ = nullptr;
  char* err_ = nullptr;
  std::size_t out_len_ = 0;
  std::size_t err_len_ = 0;
  std::FILE* out_file_ = nullptr;
  std::FILE* err_file_ = nullptr;
};

template <class T>
T parsed(qvcfg::Res<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// A command on the port, as the dispatcher would run it.
using Command = std::function<Done(orvane_fuzz::Input&)>;

Command on_replies(std::function<Done(Port&)> run) {
  return [run](orvane_fuzz::Input& in) {
    ReplyPort port(in);
    return run(port);
  };
}

// Commands that follow what the node pushes, on the fake clock.
Command on_pushes(std::uint8_t pushed, std::function<Done(Port&, FakeClock&)> run) {
  return [pushed, run](orvane_fuzz::Input& in) {
    FakeClock clock;
    ReplyPort port(in, clock, pushed);
    return run(port, clock);
  };
}

const std::vector<Command>& commands() {
  static const std::vector<Command> all = [] {
    const Words none;
    const auto words = [](Words w) { return w; };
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    return true;
  }();
  (void)quiet;
  orvane_fuzz::Input in(data, size);
  const std::uint8_t which = in.byte();
  const auto& all = commands();
  Captured terminal;
  const Done result = all[which % all.size()](in);
  if (!result.ok()) check_terminal_text(result.error().message);
  return 0;
}
