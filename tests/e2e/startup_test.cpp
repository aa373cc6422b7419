// Start-up of the program: what stops it, what a good start logs, and the
// store it leaves in its node directory.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

// Starts the node program with settings that stop or shape its start, and judges it from outside
// by its exit status, log lines, stderr and the files it leaves. A test takes Options from node(),
// changes the settings under test and starts the process. Refusals go through expect_failure,
// which wants exit status 1 and fixed last lines; good starts wait for a log line before looking
// at files. Node ids and directories can be held by one live process at a time, so loops that
// reuse one stop the earlier process first.
class Startup : public PondraTest {
 protected:
  // Starts a process that must fail; its last lines are the failure's
  // message and, when given, the cause in words.
  void expect_failure(const Options& options, const std::string& message, const std::string& cause = {}) {
    // An ASSERT below returns from this helper only, not from the test that called it, so a
    // caller's loop goes on with its next case after a failure.
    Pondra& p = start(options);
    const auto exit = p.wait_exit();
    ASSERT_TRUE(exit) << p.transcript();
    EXPECT_TRUE(exit->ok(1)) << describe(*exit) << "\n" << p.transcript();
    const auto lines = p.lines();
    // With a cause the message is the last line but one: of 5 lines, want is 2, the message is
    // lines[3] and the cause lines[4]. Without one the message itself must come last. The size
    // check that follows keeps the unsigned subtraction from wrapping when the process logged too
    // little.
    const std::size_t want = cause.empty() ? 1 : 2;
    ASSERT_GE(lines.size(), want) << p.transcript();
    const auto failure = parse_log_line(lines[lines.size() - want]);
    ASSERT_TRUE(failure) << p.transcript();
    EXPECT_EQ(failure->level, "ERROR");
    EXPECT_EQ(failure->message, message) << p.transcript();
    if (cause.empty()) return;
    const auto last = parse_log_line(lines.back());
    ASSERT_TRUE(last) << lines.back();
    EXPECT_EQ(last->level, "ERROR");
    EXPECT_EQ(last->message, cause) << p.transcript();
  }

  // lstat looks at the entry itself and does not follow a link. The mask drops the file type bits,
  // so a socket of mode 0600 gives "0600"; a path that cannot be looked up gives "missing", which
  // then shows in the failed comparison.
  static std::string mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    return fmt::format("{:04o}", st.st_mode & 07777);
  }
};

// Covers text that is not wholly a number, and whole numbers outside 32 signed bits: 2147483648 is
// one above the largest, -2147483649 one below the smallest. Spaces on either side are refused
// too.
TEST_F(Startup, BadNodeIdsStopIt) {
  for (const char* id : {" 5", "5x", "2147483648", "-2147483649", "+", "+-1", "5 ", "abc",
                         "99999999999999999999", "1.5", "0x10", "-"}) {
    Options o = node(1, node_dir(fmt::format("id{}", procs_.size())));
    // Replaces the id that node() was given, as raw text: most of these could not be passed
    // through its integer parameter.
    o.env["PONDRA_NODE_ID"] = id;
    expect_failure(o, fmt::format("[boot] PONDRA_NODE_ID={} is not a number", id));
  }
}

TEST_F(Startup, AnyArgumentIsRefusedBeforeAnythingIsMade) {
  // The first element spells out its type because the loop deduces the list's element type from
  // it; the bare braces after it could not supply one. {""} is one empty argument, which still
  // counts as an argument.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {""}, {"node", "2"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const fs::path dir = node_dir(fmt::format("args{}", runs_));
    Options o = node(1, dir);
    // Working directory and node directory are the same here, so the emptiness check below catches
    // a file made in either role.
    o.cwd = dir;
    o.args = args;
    const auto ran = run(o);
    ASSERT_TRUE(ran);
    // Status 2 sets a refused command line apart from a failed start, which exits with 1; this is
    // why the test does not use expect_failure.
    EXPECT_TRUE(ran->exit.ok(2)) << describe(*ran);
    EXPECT_EQ(ran->err,
              "pondra takes no arguments: it is set up by environment variables, listed in README.md under "
              "\"Running nodes by hand\"\n");
    EXPECT_TRUE(ran->out.empty()) << describe(*ran);
    EXPECT_TRUE(fs::is_empty(dir)) << describe(*ran);
    // The registry is outside the node directory, so it needs its own look: no entry for station 1
    // may have been made under this ether's name.
    EXPECT_FALSE(fs::exists(fs::path(ether_.env().at("CALVOR_DIR")) / ether_.name() / "station.1"));
  }
}

TEST_F(Startup, DirectoryAndStoreFailuresStopIt) {
  // No directory, a file and a FIFO, each named where it cannot be entered.
  const fs::path file = tree_.root() / "a-file";
  // The temporary stream is closed at the end of the statement, so the file is on disk before a
  // process is started.
  std::ofstream(file) << "x";
  const fs::path fifo = tree_.root() / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<fs::path, const char*> not_dirs[] = {{tree_.root() / "absent", "No such file or directory"},
                                                       {file, "Not a directory"},
                                                       {fifo, "Not a directory"}};
  for (const auto& [dir, why] : not_dirs) {
    SCOPED_TRACE(dir.string());
    expect_failure(
        node(1, dir), fmt::format("[boot] chdir {}: {}", dir.string(), why),
        fmt::format("[boot] PONDRA_NODE_DIR={}: the node directory cannot be entered", dir.string()));
  }

  // A file where the store directory must go.
  const fs::path blocked = node_dir("blocked");
  // Here state itself is the file in the way. The expected text is still "mkdir state/kv", with
  // "File exists" as for making state, so the message names the whole path whichever level failed.
  // The next case blocks one level lower and wants the same words.
  std::ofstream(blocked / "state") << "x";
  expect_failure(
      node(2, blocked), "[boot] mkdir state/kv: File exists",
      fmt::format("[boot] PONDRA_NODE_DIR={}: the store state/kv cannot be made in it", blocked.string()));

  const fs::path blocked_kv = node_dir("blocked-kv");
  fs::create_directories(blocked_kv / "state");
  std::ofstream(blocked_kv / "state" / "kv") << "x";
  expect_failure(
      node(3, blocked_kv), "[boot] mkdir state/kv: File exists",
      fmt::format("[boot] PONDRA_NODE_DIR={}: the store state/kv cannot be made in it", blocked_kv.string()));
}

TEST_F(Startup, ADoorThatCannotBeOpenedStopsIt) {
  for (const bool socket : {false, true}) {
    const fs::path dir = node_dir(socket ? "socket" : "pty");
    // A directory with something in it cannot be removed to make way.
    fs::create_directories(dir / "kiss" / "inside");
    Options o = node(socket ? 2 : 1, dir);
    if (socket) o.env["PONDRA_DOOR"] = "unix";
    // The pseudo-terminal door has no setting to blame, so its cause is empty and expect_failure
    // then wants the removal error as the very last line. With the socket door that error is
    // followed by a line naming PONDRA_DOOR.
    expect_failure(
        o, "[boot] kiss door: remove kiss: Is a directory",
        socket ? "[boot] PONDRA_DOOR=unix: the door's socket cannot be made as kiss in the node directory"
               : "");
  }
}

TEST_F(Startup, AStationTheEtherRefusesStopsItAndSaysWhy) {
  // A refused start leaves its node directory as it was: no store, no
  // lock, no door.
  const auto leaves_nothing = [&](const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
      // A calvor.trace is the one thing a refused start may leave behind; whatever else is found
      // is listed by name in the failure.
      if (e.path().filename() != "calvor.trace") left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << dir.string() << " holds " << ::testing::PrintToString(left);
  };
  // Each setting the station cannot be opened with, named with its value.
  const fs::path file = tree_.root() / "registry-file";
  std::ofstream(file) << "x";
  const fs::path fifo = tree_.root() / "registry-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A registry anyone may write to could redirect the medium.
  const fs::path open_registry = tree_.root() / "open-registry";
  fs::create_directories(open_registry);
  // Set outright because the umask trims the mode of a newly made directory, and the expected
  // cause quotes mode 0777.
  fs::permissions(open_registry, fs::perms::all);
  const std::string no_name =
      "the ether name is not usable: it takes 1 to 64 letters, digits, '.', '_' or '-'";
  const std::string own_link = "the ether name is not usable: it is no name but a directory's own link";
  const std::string not_ip = "not an IP address";
  const std::string not_loopback = "not a loopback address; CALVOR_ALLOW_REMOTE=1 allows it";
  // rc is the number quoted in the "calvor_station_open failed" line, and why is the end of the
  // cause line after the setting and its value. One rc can have several reasons: -4 stands with
  // four different texts in this test.
  struct Case {
    std::string name;
    std::string value;
    int rc;
    std::string why;
  };
  // The 65-letter name is one over the limit of 64. The address cases part text that does not
  // parse as an address, -2, from well-formed addresses that are not loopback, -3.
  const std::vector<Case> cases = {
      {"PONDRA_ETHER", "not/an/ether", -1, no_name},
      {"PONDRA_ETHER", std::string(65, 'e'), -1, no_name},
      {"PONDRA_ETHER", "an ether", -1, no_name},
      {"PONDRA_ETHER", "\xC3\xA9ther", -1, no_name},
      // Allowed characters, and still no ether's name.
      {"PONDRA_ETHER", "..", -1, own_link},
      {"PONDRA_ETHER", ".", -1, own_link},
      {"PONDRA_BIND_ADDR", "nowhere", -2, not_ip},
      {"PONDRA_BIND_ADDR", "localhost", -2, not_ip},
      {"PONDRA_BIND_ADDR", "127.0.0.1 ", -2, not_ip},
      {"PONDRA_BIND_ADDR", "256.0.0.1", -2, not_ip},
      {"PONDRA_BIND_ADDR", "127.0.0.1:9", -2, not_ip},
      {"PONDRA_BIND_ADDR", "192.0.2.1", -3, not_loopback},
      {"PONDRA_BIND_ADDR", "0.0.0.0", -3, not_loopback},
      {"CALVOR_DIR", file.string(), -4, "the ether registry is not a directory"},
      {"CALVOR_DIR", fifo.string(), -4, "the ether registry is not a directory"},
      {"CALVOR_DIR", (file / "inside").string(), -4,
       "the ether registry cannot be read or made: Not a directory"},
      {"CALVOR_DIR", open_registry.string(), -4,
       "the ether registry may be written by others than its owner (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const fs::path dir = node_dir(fmt::format("refused-{}", runs_));
    Options o = node(1, dir);
    // Only this one setting differs from a working node's, so the refusal can be laid to it and
    // the cause must quote its value unchanged.
    o.env[c.name] = c.value;
    expect_failure(o, fmt::format("[boot] calvor_station_open failed ({})", c.rc),
                   fmt::format("[boot] {}={}: {}", c.name, c.value, c.why));
    leaves_nothing(dir);
  }

  // Refused as given, even with a word that does not allow it; allowed, it
  // is still no address of this host.
  for (const char* allow : {"yes", "1"}) {
    SCOPED_TRACE(allow);
    const fs::path dir = node_dir(fmt::format("remote-{}", allow));
    Options o = node(7, dir);
    o.env["PONDRA_BIND_ADDR"] = "192.0.2.1";
    o.env["CALVOR_ALLOW_REMOTE"] = allow;
    // Wrapped in a string_view to compare the characters; == on the bare pointer would compare
    // addresses. "yes" leaves the loopback rule in force, -3, while "1" lifts it and the start
    // gets as far as the socket, -6.
    if (std::string_view(allow) == "1") {
      expect_failure(
          o, "[boot] calvor_station_open failed (-6)",
          "[boot] PONDRA_BIND_ADDR=192.0.2.1: the station's UDP socket could not be opened or bound on it");
    } else {
      expect_failure(o, "[boot] calvor_station_open failed (-3)",
                     "[boot] PONDRA_BIND_ADDR=192.0.2.1: " + not_loopback);
    }
    leaves_nothing(dir);
  }

  // An ether directory that is a link to somewhere else.
  const fs::path registry = tree_.root() / "linked-registry";
  fs::create_directories(registry / "elsewhere");
  // Both directories are cut down to their owner, since a umask that leaves group write on could
  // have the registry refused for its mode, also with -4, before the link is looked at.
  fs::permissions(registry, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(registry / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(registry / "elsewhere", registry / "linked");
  Options linked = node(3, node_dir("linked-ether-node"));
  linked.env["CALVOR_DIR"] = registry.string();
  linked.env["PONDRA_ETHER"] = "linked";
  expect_failure(
      linked, "[boot] calvor_station_open failed (-4)",
      fmt::format("[boot] the ether directory {} is a symbolic link", (registry / "linked").string()));

  // Left running on purpose: the second start has the same id but a directory of its own, so what
  // refuses it is the ether and not the directory's lock.
  start_node(node(5, node_dir("first")));
  expect_failure(node(5, node_dir("second")), "[boot] calvor_station_open failed (-5)",
                 fmt::format("[boot] node id 5 is already live on the ether {}: another station runs with it",
                             ether_.name()));
  leaves_nothing(node_dir("second"));
}

TEST_F(Startup, ANodeDirectoryServesOneProcess) {
  const fs::path dir = node_dir("shared");
  start_node(node(1, dir));
  // The ids differ, so the ether has no objection and the shared directory is the only ground for
  // refusal. The message stands alone as the last line, with no cause after it.
  expect_failure(node(2, dir),
                 fmt::format("[boot] node directory {} is in use by another pondra", dir.string()));
  EXPECT_TRUE(procs_.front()->running()) << "the first process is not disturbed";
}

TEST_F(Startup, EverySettingGivenABadValueIsNamedInOneWarnLine) {
  // Every setting that a bad value does not stop the start with, and the
  // bad values a user may give it. Start r sets the r-th value of each
  // setting that has one, so each start names one value per setting.
  const fs::path dir_path = tree_.root() / "a-dir";
  fs::create_directories(dir_path);
  const fs::path fifo = tree_.root() / "a-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path file = tree_.root() / "a-file";
  std::ofstream(file) << "x";
  const fs::path link = tree_.root() / "a-link";
  // Used as a CALVOR_TRACE value below: the link leads to an ordinary file, and must draw a
  // warning all the same.
  fs::create_symlink(file, link);
  const std::string too_big = "99999999999999999999";
  struct Setting {
    std::string name;
    std::vector<std::string> values;
  };
  // The window floor is read as the first wait begins, after all the rest,
  // so it has a value in every start and its Warn ends the start's.
  const std::vector<Setting> table = {
      {"PONDRA_WINDOW_FLOOR_MS", {"abc", "12x", "-1", too_big, "1.5", " 2", "0x10"}},
      {"PONDRA_DOOR", {"socket", "UNIX", "unix "}},
      // A bad item is named by itself, its name when only the name is wrong.
      {"PONDRA_COSTS", {"sign", "sign=abc", "sign=-1", "sign=" + too_big, "sign=1.5", "rsa", "SIGN"}},
      {"PONDRA_EVENT_WAKE", {"yes", "2", "ON", "true"}},
      {"PONDRA_POLL_SKIP", {"1", "2", "yes"}},  // 1 without the event-driven wait
      {"PONDRA_POLL_CHECK", {"on", "1", "-1"}},
      {"PONDRA_POLL_TRACE", {"yes", "2", "off"}},
      {"PONDRA_SUPE", {"plan9", "PLAN0", " plan9 ", "on"}},
      {"PONDRA_SUPE_ANN_S", {"abc", "12x", "-1", "4294967296", too_big, "1.5"}},
      // 1 without a rendezvous plan.
      {"PONDRA_SUPE_SCHED", {"yes", "1", " 1 ", "2"}},
      {"PONDRA_SUPE_BAND", {"2", "1", "on"}},
      {"PONDRA_RELAY_HOLD", {"most", "Drop", "unknown!"}},
      {"PONDRA_STAND_DOWN", {"never", "Canon", "close_siblings"}},
      {"PONDRA_PATH_ANSWER", {"all", "One", "first"}},
      {"PONDRA_REDISCOVER", {"always", "NEVER", "2"}},
      {"PONDRA_PATH_SETTLE_MS", {"-1", "abc", "12x", too_big, "1.5"}},
      {"PONDRA_PATH_RETRY_MS", {"1s", "-5", "18446744073709551616", "2.5"}},
      {"PONDRA_PATH_REASK_MS", {"x", "-1", too_big, "0.5"}},
      {"PONDRA_RETRY_REASK_MS", {"1.5", "abc", "-2", too_big}},
      {"PONDRA_ANSWER_FIRST", {"yes", "2", "on"}},
      {"PONDRA_ANNOUNCE", {"all", "Rotate", "1"}},
      {"PONDRA_ANNOUNCE_ROTATE_EVERY", {"-4", "4294967296", "x", "2.0"}},
      {"PONDRA_PATH_KEEP", {"newest", "Oldest"}},
      {"PONDRA_REBROADCAST_ORDER", {"rssi", "SNR"}},
      {"PONDRA_NEXT_HOP_MARGIN_DB", {"256", "-3", "abc", "1.5", "6dB"}},
      {"PONDRA_PATH_RESPONSE_SHORTER", {"x", "256", "-1", "2.5"}},
      {"PONDRA_HOP_REPEAT", {"many", "256", "-1", "1.5"}},
      {"PONDRA_HOP_REPEAT_PROOFS", {"2", "yes"}},
      {"PONDRA_BOOT_SPREAD_MS", {"soon", "-1", too_big, "1.5", "60s"}},
      {"PONDRA_RATCHET", {"none", "Delivery"}},
      {"PONDRA_RELAY_PRIORITY", {"first", "Hold", "on"}},
      {"PONDRA_RELAY_SHARE_PERMILLE", {"0", "1001", "abc", "-5", "50.5", too_big}},
      {"PONDRA_CAP_JITTER", {"yes", "2"}},
      {"CALVOR_SEED", {"abc", "-1", too_big, "1.5", "12x"}},
      {"CALVOR_ALLOW_REMOTE", {"yes", "2", "true"}},
      // Files: none is read from, and a FIFO holds nothing up.
      {"CALVOR_LINKS", {dir_path.string(), fifo.string()}},
      {"CALVOR_TRACE",
       {(tree_.root() / "nowhere" / "calvor.trace").string(), dir_path.string(), fifo.string(),
        (file / "calvor.trace").string(), link.string()}},
  };
  std::size_t starts = 0;
  std::size_t values = 0;
  for (const Setting& s : table) {
    starts = std::max(starts, s.values.size());
    values += s.values.size();
  }
  EXPECT_GE(values, 69u);
  // The window floor's row must be the longest. If another row grew past it, the later rounds
  // would have no floor value, and the wait for its Warn would find nothing.
  ASSERT_EQ(starts, table.front().values.size());
  for (std::size_t round = 0; round < starts; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<std::string, std::string>> bad;
    for (const Setting& s : table) {
      // Shorter rows drop out as the rounds go on. Round 0 sets a value from each row; round 6 is
      // left with PONDRA_WINDOW_FLOOR_MS=0x10 and PONDRA_COSTS=SIGN, so two warnings are due.
      if (round < s.values.size()) bad.emplace_back(s.name, s.values[round]);
    }
    const fs::path dir = node_dir(fmt::format("bad-settings-{}", round));
    Options o = node(1, dir);
    for (const auto& [name, value] : bad) o.env[name] = value;
    // The ether library's warnings come on stderr and not as log lines in the program's form, so
    // they are kept in a file and merged with the others below.
    o.stderr_path = dir / "stderr";
    Pondra& p = start(o);
    // This Warn comes last, so once it is seen the others have been written and can be counted.
    // Reading the lines any sooner could miss some.
    ASSERT_TRUE(p.wait_for("PONDRA_WINDOW_FLOOR_MS=")) << p.transcript();

    std::vector<std::string> warned;
    for (const std::string& line : p.lines()) {
      if (auto l = parse_log_line(line); l && l->level == "WARN") warned.push_back(l->message);
    }
    const Bytes err = read_file(dir / "stderr");
    std::istringstream err_lines(std::string(err.begin(), err.end()));
    for (std::string line; std::getline(err_lines, line);) {
      // 14 is the length of "calvor: warn: ", so what is kept starts at the setting's name.
      if (line.rfind("calvor: warn: ", 0) == 0) warned.push_back(line.substr(14));
    }
    for (const auto& [name, value] : bad) {
      SCOPED_TRACE(name + "=" + value);
      // The costs are a list: a bad item is named after the setting, by
      // its name alone when only the name is wrong.
      std::vector<std::string> forms = {name + "=" + value + ":"};
      if (name == "PONDRA_COSTS") {
        // sign=abc may be reported as "PONDRA_COSTS: sign=abc:" or "PONDRA_COSTS: sign:". A value
        // without '=' makes find return npos, so substr keeps it whole and both forms are the
        // same; any_of still counts a line once.
        forms = {name + ": " + value + ":", name + ": " + value.substr(0, value.find('=')) + ":"};
      }
      std::size_t naming = 0;
      for (std::string m : warned) {
        // Takes off the 7 characters of the log tag, which the lines from stderr do not have. The
        // loop holds m by value so that warned stays as it was for the failure output.
        if (m.rfind("[boot] ", 0) == 0) m = m.substr(7);
        if (std::any_of(forms.begin(), forms.end(),
                        [&](const std::string& f) { return m.rfind(f, 0) == 0; })) {
          ++naming;
        }
      }
      EXPECT_EQ(naming, 1u) << ::testing::PrintToString(warned);
    }
    // With one line per bad setting shown above, an equal total means that nothing else was warned
    // about, such as a setting left alone in this round.
    EXPECT_EQ(warned.size(), bad.size()) << ::testing::PrintToString(warned);
    // PONDRA_DOOR has a bad word in rounds 0 to 2 and is not set after that; both must end in the
    // pseudo-terminal door, whose kiss is a link.
    EXPECT_TRUE(fs::is_symlink(dir / "kiss")) << "a pseudo-terminal door";
    // The next round starts with node id 1 again, which the ether would refuse while this process
    // lives.
    p.stop();
  }

  // Empty is unset, and says nothing; the window floor's Warn only ends
  // the start.
  const fs::path dir = node_dir("empty-settings");
  Options o = node(1, dir);
  for (const Setting& s : table) o.env[s.name] = "";
  for (const char* name : {"PONDRA_SEED", "PONDRA_MULTI_SF", "PONDRA_HOST_KEEPS_MAIL"}) o.env[name] = "";
  // Must follow the loop above, which has just emptied this setting along with the rest of the
  // table.
  o.env["PONDRA_WINDOW_FLOOR_MS"] = "abc";
  o.stderr_path = dir / "stderr";
  Pondra& p = start(o);
  ASSERT_TRUE(p.wait_for("PONDRA_WINDOW_FLOOR_MS=")) << p.transcript();
  std::vector<std::string> warned;
  for (const std::string& line : p.lines()) {
    if (auto l = parse_log_line(line); l && l->level == "WARN") warned.push_back(l->message);
  }
  // Compared as a whole list, so one more warning from an emptied setting fails it as surely as a
  // missing floor Warn.
  EXPECT_EQ(warned, std::vector<std::string>{
                        "[boot] PONDRA_WINDOW_FLOOR_MS=abc: not a number of milliseconds, ignored"});
  const Bytes err = read_file(dir / "stderr");
  EXPECT_EQ(std::string(err.begin(), err.end()).find("calvor: warn: "), std::string::npos);
  p.stop();
}

TEST_F(Startup, AGoodStartLogsTheBannerAndTheDoor) {
  // id_setting is the raw text handed over and id the station number the banner must then show:
  // "+7" gives 7 and an empty text gives 1. A door of nullopt stands for the setting not given.
  struct Case {
    std::string id_setting;
    std::int32_t id;
    std::optional<std::string> door;
    bool socket;
  };
  // Only the exact word "unix" selects the socket door.
  for (const Case& c :
       {Case{"-3", -3, "unix", true}, Case{"+7", 7, std::nullopt, false}, Case{"", 1, "unix", true},
        Case{"8", 8, "unix ", false}, Case{"9", 9, "UNIX", false}}) {
    // Made canonical because the banner's path is compared as text, and a link on the way to the
    // test tree would make it differ.
    const fs::path dir = fs::canonical(node_dir(fmt::format("good{}", c.id)));
    Options o = node(0, dir);
    o.env["PONDRA_NODE_ID"] = c.id_setting;
    o.env["PONDRA_DOOR"] = c.door;
    Pondra& p = start_node(o);

    const auto banner = p.wait_message("pondra ");
    ASSERT_TRUE(banner) << p.transcript();
    // The doubled braces come out of fmt as {12}, the regex count for the twelve hex digits.
    const std::regex form(fmt::format(
        "pondra [0-9a-f]{{12}}: station {} in {}, bound to 127.0.0.1, ether e2e", c.id, dir.string()));
    EXPECT_TRUE(std::regex_match(*banner, form)) << *banner;

    const auto door = p.wait_message("[kiss] ");
    ASSERT_TRUE(door);
    if (c.socket) {
      EXPECT_EQ(*door, "[kiss] kiss as kiss");
      EXPECT_TRUE(fs::is_socket(dir / "kiss"));
      EXPECT_EQ(mode_of(dir / "kiss"), "0600");
    } else {
      const std::regex pty(R"(\[kiss\] (/dev/pts/[0-9]+) as kiss)");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*door, m, pty)) << *door;
      // The device number is not known beforehand, so it is taken from the log line and the link
      // must point to that same device.
      EXPECT_EQ(fs::read_symlink(dir / "kiss"), fs::path(m[1].str()));
    }
    p.stop();
  }
}

TEST_F(Startup, WithoutSettingsTheStationIsNodeOneHere) {
  // Unset and empty settings mean the same.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const fs::path dir = fs::canonical(node_dir(value ? "empty" : "unset"));
    // Starts from bare Options, since node() would fill in the very settings whose defaults are on
    // trial.
    Options o;
    // Only the private registry: no node id, directory, address or ether.
    o.env["CALVOR_DIR"] = ether_.env().at("CALVOR_DIR");
    for (const char* name : {"PONDRA_NODE_ID", "PONDRA_NODE_DIR", "PONDRA_BIND_ADDR", "PONDRA_ETHER"}) {
      o.env[name] = value;
    }
    // With no node directory given, the directory the process is started in must serve as one, and
    // the banner has to name it.
    o.cwd = dir;
    Pondra& p = start(o);
    const auto banner = p.wait_message("pondra ");
    ASSERT_TRUE(banner) << p.transcript();
    EXPECT_TRUE(std::regex_match(
        *banner,
        std::regex(fmt::format("pondra [0-9a-f]{{12}}: station 1 in {}, bound to 127.0.0.1, ether default",
                               dir.string()))))
        << *banner;
    EXPECT_TRUE(p.wait_for("[qvs] boot announce in ")) << p.transcript();
    EXPECT_TRUE(fs::is_symlink(dir / "kiss"));
    // A wait of zero only searches what is already logged. It comes after the wait for the boot
    // announce, so the start has had time to log a seed if it had taken one.
    EXPECT_FALSE(p.wait_for("[boot] random numbers seeded", Millis(0)));
    p.stop();
  }
}

TEST_F(Startup, TheStoreIsWholeOwnerOnlyAndARestartCountsTheBoot) {
  const fs::path dir = node_dir("store");
  const fs::path kv = dir / "state" / "kv";
  Options o = node(3, dir);
  o.env["PONDRA_SEED"] = "store";
  {
    Pondra& p = start_node(o);
    EXPECT_TRUE(p.wait_for("[boot] random numbers seeded by PONDRA_SEED", Millis(0)));
    EXPECT_TRUE(p.wait_for("[boot] #1 reset=unknown"));
    // The directory must be free before the second start, or that start would be refused as in use
    // by another process.
    p.stop();
  }
  const Bytes identity = read_file(kv / "1");
  EXPECT_EQ(identity.size(), 64u);
  // The boot count is four bytes, highest first; it reads 1 here and 2 after the restart, in step
  // with the "#1" and "#2" in the log.
  EXPECT_EQ(read_file(kv / "8"), (Bytes{0, 0, 0, 1}));
  const Bytes settings = read_file(kv / "5");
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings[0], 1) << "the settings record starts with its version";
  EXPECT_EQ(mode_of(dir / "state"), "0700");
  EXPECT_EQ(mode_of(kv), "0700");
  for (const auto& e : fs::directory_iterator(kv)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_EQ(mode_of(e.path()), "0600") << e.path();
  }

  // Unseeded now: the identity comes from the store.
  o.env.erase("PONDRA_SEED");
  Pondra& again = start_node(o);
  EXPECT_TRUE(again.wait_for("[boot] #2 reset=unknown")) << again.transcript();
  EXPECT_EQ(read_file(kv / "1"), identity);
  EXPECT_EQ(read_file(kv / "8"), (Bytes{0, 0, 0, 2}));
}

TEST_F(Startup, TheSeedAndNodeIdDecideTheIdentity) {
  // Gives back the stored identity and the logged fingerprint line, so both are compared. It stops
  // its process because "a" and "b" both run as id 4. The lambda returns a value, so it cannot use
  // ASSERT; a missing line becomes "" and is reported by EXPECT_TRUE.
  auto identity_of = [&](const char* name, std::int32_t id) {
    const fs::path dir = node_dir(name);
    Options o = node(id, dir);
    o.env["PONDRA_SEED"] = "mesh";
    Pondra& p = start_node(o);
    const auto fp = p.wait_message("[qvs] identity ready fp=");
    p.stop();
    EXPECT_TRUE(fp);
    return std::make_pair(read_file(dir / "state" / "kv" / "1"), fp.value_or(""));
  };
  const auto a = identity_of("a", 4);
  const auto b = identity_of("b", 4);
  const auto c = identity_of("c", 5);
  // Without this, two empty identities would pass the equality that follows.
  EXPECT_EQ(a.first.size(), 64u);
  EXPECT_EQ(a, b);
  // "c" has the same seed as "a" and differs in node id, so the id alone must change both the
  // stored bytes and the fingerprint.
  EXPECT_NE(a.first, c.first);
  EXPECT_NE(a.second, c.second);
}

}  // namespace
}  // namespace orvane_e2e
