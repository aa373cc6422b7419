#pragma once

// What the user gives the tool: QVCFG_TIMEOUT_MS and QVCFG_BAUD, and the
// words of a command line. Each line goes through the dispatcher with a
// PORT that cannot be opened (the words checked before opening), then its
// command runs with the same words on a board whose replies come from the
// rest of the input (the words checked against what the board answered).
// The seeds program runs its seeds here too, to see that they reach what
// they are for.

#include <fcntl.h>
#include <sys/stat.h>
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
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/browse.hpp"
#include "qvcfg/cli.hpp"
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
#include "reply_port.hpp"

namespace orvane_fuzz::tool_words {

namespace tp = orvane_tarvik_proto;
using qvcfg::Done;
using qvcfg::Port;
using qvcfg::Words;

inline constexpr const char* kNoPort = "/nonexistent/qvcfg-fuzz/port";
inline constexpr std::uint64_t kChatQuietMaxS = 120;

using Run = std::function<Done(Port&, FakeClock&, Words)>;

// A parser's verdict, then the command on its result.
template <class T, class F>
Done then(qvcfg::Res<T> parsed, F&& command) {
  if (!parsed) return parsed.error();
  return command(*parsed);
}

struct Subcommand {
  const char* name;
  std::uint8_t pushed;  // what the node pushes while the command waits
  Run run;
};

inline const std::vector<Subcommand>& subcommands() {
  static const std::vector<Subcommand> all = {
      {"get", 0,
       [](Port& p, FakeClock&, Words w) {
         return then(qvcfg::parse_iface_flag(w), [&](auto iface) { return qvcfg::get_on(p, iface); });
       }},
      {"stats", 0,
       [](Port& p, FakeClock&, Words w) {
         return then(qvcfg::parse_iface_flag(w),
                     [&](auto iface) { return qvcfg::stats_on(p, iface.value_or(0)); });
       }},
      {"set", 0,
       [](Port& p, FakeClock&, Words w) {
         return then(qvcfg::parse_set(w), [&](const auto& q) { return qvcfg::set_on(p, q); });
       }},
      {"duty", 0,
       [](Port& p, FakeClock&, Words w) {
         return then(qvcfg::parse_iface_flag_lenient(w), [&](auto iface) {
           return qvcfg::duty_on(p, "fuzz", iface.value_or(0), qvcfg::strip_iface_positional(w));
         });
       }},
      {"tcp", 0,
       [](Port& p, FakeClock&, Words w) {
         return then(qvcfg::parse_iface_flag_lenient(w),
                     [&](auto iface) { return qvcfg::tcp_on(p, iface, qvcfg::strip_iface_positional(w)); });
       }},
      {"config", 0,
       [](Port& p, FakeClock&, Words w) {
         return then(qvcfg::parse_config_words(w),
                     [&](const auto& f) { return qvcfg::config_on(p, "fuzz", f); });
       }},
      {"browse", tp::CMD_APP_SESSION,
       [](Port& p, FakeClock& clock, Words w) {
         return then(qvcfg::parse_browse_args(w),
                     [&](const auto& a) { return qvcfg::browse_on(p, a, clock); });
       }},
      {"zrc", tp::CMD_APP_SESSION,
       [](Port& p, FakeClock& clock, Words w) {
         return then(qvcfg::parse_zrc_args(w), [&](qvcfg::ZrcArgs a) {
           // Without a quiet limit only the node ends a chat, and this board
           // never does once its input is used up.
           if (a.quiet_s == 0 || a.quiet_s > kChatQuietMaxS) a.quiet_s = kChatQuietMaxS;
           qvcfg::LineChannel lines;
           return qvcfg::zrc_on(p, a, lines, clock);
         });
       }},
      {"send", tp::CMD_MSG_SEND,
       [](Port& p, FakeClock& clock, Words w) {
         return then(qvcfg::parse_send_args(w), [&](const auto& a) { return qvcfg::send_on(p, a, clock); });
       }},
      {"sense", 0,
       [](Port& p, FakeClock&, Words w) {
         return then(qvcfg::parse_sense(w),
                     [&](const auto& o) { return qvcfg::sense_on(p, o, [](std::chrono::milliseconds) {}); });
       }},
      {"heard", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::heard_on(p, "fuzz", w); }},
      {"paths", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::paths_on(p, "fuzz", w); }},
      {"mbox", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::mbox_on(p, w); }},
      {"velder", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::velder_on(p, w); }},
      {"time", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::time_on(p, w); }},
      {"announce", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::announce_on(p, "fuzz", w); }},
      {"transport", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::transport_on(p, w); }},
      {"relay", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::relay_on(p, w); }},
      {"prop", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::prop_on(p, w); }},
      {"probe", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::probe_on(p, "fuzz", w); }},
      {"name", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::name_on(p, "fuzz", w); }},
      {"page", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::page_on(p, w); }},
      {"pages", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::pages_on(p, w); }},
      {"statuspage", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::statuspage_on(p, w); }},
      {"auth", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::auth_on(p, w); }},
      {"mgmt", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::mgmt_on(p, w); }},
      {"wifi", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::wifi_on(p, "fuzz", w); }},
      {"ble", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::ble_on(p, "fuzz", w); }},
      {"mesh", 0, [](Port& p, FakeClock&, Words w) { return qvcfg::mesh_on(p, w); }},
      // Following the log would pause between reads; one read shows its words.
      {"log", 0,
       [](Port& p, FakeClock&, Words w) {
         if (!w.empty() && w[0] == "follow") return qvcfg::log_on(p, "fuzz", Words());
         return qvcfg::log_on(p, "fuzz", w);
       }},
      // Only the dispatcher: these take no words after PORT, or none of ours.
      {"detect", 0, nullptr},
      {"addr", 0, nullptr},
      {"status", 0, nullptr},
      {"help", 0, nullptr},
      {"version", 0, nullptr},
      {"frob", 0, nullptr},
  };
  return all;
}

inline void env(orvane_fuzz::Input& in, bool set, const char* name) {
  const auto v = in.chunk();
  if (!set) {
    ::unsetenv(name);
    return;
  }
  std::string value(v.begin(), v.end());
  ::setenv(name, value.substr(0, value.find('\0')).c_str(), 1);
}

// Files the page commands may name: a page of two chunks, an empty file
// and one a byte past the largest page. Their names are fixed so that seeds
// can give them; each is written aside and renamed into place, so targets
// running side by side only ever read a whole one.
inline constexpr const char* kPageDir = "/tmp/qvcfg-words-fuzz";

inline bool put_page_file(const char* name, std::string_view text, off_t size) {
  const std::string path = std::string(kPageDir) + "/" + name;
  const std::string aside = path + "." + std::to_string(::getpid());
  const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::ftruncate(fd, size) == 0;
  ::close(fd);
  return written && ::rename(aside.c_str(), path.c_str()) == 0;
}

inline void make_page_files() {
  static const bool made = [] {
    (void)::mkdir(kPageDir, 0755);
    std::string page = "# a page\n";
    while (page.size() < tp::PAGE_CHUNK_MAX + 100) page += "a line of the page, and more\n";
    return put_page_file("page.tvn", page, static_cast<off_t>(page.size())) &&
           put_page_file("empty", "", 0) &&
           put_page_file("oversize", "", static_cast<off_t>(qvcfg::kPageFileMax + 1));
  }();
  (void)made;
}

// Runs one input: the settings, the dispatcher, then the command, whose
// failure is given back.
inline Done run(Input& in) {
  make_page_files();
  const std::uint8_t ctl = in.byte();
  env(in, ctl & 0x01, "QVCFG_TIMEOUT_MS");
  env(in, ctl & 0x02, "QVCFG_BAUD");
  (void)qvcfg::reply_timeout_ms();
  // The speed is checked before the device is looked for.
  if (qvcfg::SerialPort::open(kNoPort, qvcfg::serial_baud(), qvcfg::kReadTimeout)) std::abort();

  const auto& subs = subcommands();
  const Subcommand& sub = subs[in.byte() % subs.size()];
  std::vector<std::string> words;
  for (std::size_t n = in.byte() % 8; n > 0 && !in.empty(); --n) {
    const auto w = in.chunk();
    words.emplace_back(w.begin(), w.end());
  }

  std::vector<std::string> line = {"qvcfg", sub.name};
  // PORT missing is the dispatcher's own case.
  if (!(ctl & 0x04)) line.push_back(kNoPort);
  line.insert(line.end(), words.begin(), words.end());
  // The dispatcher's relay chat reads standard input; its words are tried below.
  if (std::string_view(sub.name) != "zrc") {
    const int status = qvcfg::run(line);
    if (status < 0 || status > 2) std::abort();
  }

  if (sub.run) {
    FakeClock clock;
    orvane_fuzz::ReplyPort port =
        sub.pushed ? orvane_fuzz::ReplyPort(in, clock, sub.pushed) : orvane_fuzz::ReplyPort(in);
    return sub.run(port, clock, words);
  }
  return {};
}

}  // namespace orvane_fuzz::tool_words
