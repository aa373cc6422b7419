/*
 * Launches programs with pipes on their standard input and output, collects their output on a
 * thread per process, and speaks KISS to their doors. A test gets its settings from node(), passes
 * them to start() or run(), and then waits on lines that the reader thread appends under a mutex
 * and announces through a condition variable. The exit status is reaped once and kept, and
 * everything that asks whether the process lives goes through that record. Teardown runs from
 * processes to readers to the temporary tree, so nothing still writes into directories being
 * removed.
 */
#include "pondra_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#include <fmt/format.h>

#include "orvane_hdlc/kiss.hpp"
#include "orvane_tarvik_proto/commands.hpp"

extern char** environ;

namespace orvane_e2e {

const char* pondra_path() { return PONDRA_BIN; }
const char* qvcfg_path() { return QVCFG_BIN; }

namespace {

using Clock = std::chrono::steady_clock;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Leaves -1 behind, so closing twice does nothing the second time: close_stdin() may run before
// the destructor closes the same descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// ---- directories and the ether ----

TempTree::TempTree() {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string; root_ is
  // taken from it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "pondra-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

TempTree::~TempTree() {
  // Every filesystem call here takes an error code, because an exception leaving a destructor
  // would end the test program.
  std::error_code ec;
  // Directories a test made unreadable must not keep the tree behind.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator descends into a directory on the next increment, so the permissions have to be
    // added now, before it tries to open it.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

fs::path TempTree::make_dir(std::string_view name) const {
  fs::path p = root_ / std::string(name);
  // An existing directory is no error, so asking twice for one name gives the same directory with
  // its contents kept.
  fs::create_directories(p);
  return p;
}

Ether::Ether(const fs::path& registry, std::string name) : registry_(registry), name_(std::move(name)) {
  fs::create_directories(registry_);
}

void Ether::set_links(std::string_view table) {
  // The table lies beside the registry, not in it: registry <root>/calvor and name e2e give
  // <root>/e2e.links.
  links_ = registry_.parent_path() / (name_ + ".links");
  // The temporary stream closes at the end of this statement, so the table is on file before a
  // process can be started.
  std::ofstream(*links_, std::ios::trunc) << table;
}

std::map<std::string, std::string> Ether::env() const {
  std::map<std::string, std::string> e = {{"CALVOR_DIR", registry_.string()}, {"PONDRA_ETHER", name_}};
  // Present only after set_links(), so that call has to come before the environment of a process
  // is built.
  if (links_) e["CALVOR_LINKS"] = links_->string();
  return e;
}

std::string describe(const Exit& e) {
  return e.exited ? fmt::format("exit status {}", e.status) : fmt::format("signal {}", e.status);
}

std::optional<LogLine> parse_log_line(std::string_view line) {
  static const std::regex form(R"(^( *[0-9]+)\.([0-9]{3}) \[(ERROR|WARN|INFO|DEBUG|TRACE)\] (.*)$)");
  std::cmatch m;
  // The whole line must match. For example "    12.345 [INFO] up" has six columns before the point
  // and gives t_ms = 12 * 1000 + 345 = 12345.
  if (!std::regex_match(line.begin(), line.end(), m, form)) return std::nullopt;
  // Seconds are right-aligned in at least six columns.
  if (m[1].length() < 6) return std::nullopt;
  LogLine out;
  out.t_ms = std::stoull(m[1].str()) * 1000 + std::stoull(m[2].str());
  out.level = m[3].str();
  out.message = m[4].str();
  return out;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string describe(const Ran& r) {
  std::string out = describe(r.exit) + "\n--- stdout ---\n";
  for (const auto& l : r.out) out += l + "\n";
  return out + "--- stderr ---\n" + r.err;
}

// ---- processes ----

std::unique_ptr<Pondra> Pondra::start(const Options& options) {
  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a child of a threaded process are made.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Only the first '=' separates, so "A=b=c" is the variable A with value "b=c".
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(kv.substr(0, eq));
    if (starts_with(name, "PONDRA_") || starts_with(name, "CALVOR_") || starts_with(name, "QVCFG_")) continue;
    env[name] = std::string(kv.substr(eq + 1));
  }
  // Applied after the inherited variables, so these win, and they can set names whose prefixes
  // were dropped above.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  // envp points into the strings of env_text, as argv does into arg_text; neither vector of
  // strings may change once the pointers are taken. execve needs the closing null in both.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve does not search PATH, so a program other than the default has to be given as a path;
  // its last component becomes argv[0].
  std::string prog = options.program.empty() ? std::string(pondra_path()) : options.program;
  std::vector<std::string> arg_text{fs::path(prog).filename().string()};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  const std::string err_path = options.stderr_path.string();

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of other children. A copy of the write end held by another
  // process would keep the reader from ever seeing the end of output. dup2 clears the flag on the
  // child's own descriptors 0 and 1.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return nullptr;
  }
  // Taken before the fork so the child can compare: had the parent died before prctl took effect,
  // no death signal would come, and a changed parent pid is the only sign of it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return nullptr;
  }
  if (pid == 0) {
    // Should the test program die, its nodes go with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A session of its own: the kernel shares processor time out by session,
    // and a node is a machine of its own, not a share of whatever else runs
    // in the test program's session (a build, other tests).
    (void)::setsid();
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    if (!err_path.empty()) {
      // Opened before the chdir below, so a relative path is resolved against the test's working
      // directory, not the child's.
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // The parent cannot see this failure in what start() returns; it shows up later as exit
      // status 126 from wait_exit().
      if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(126);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  std::unique_ptr<Pondra> p(new Pondra());
  p->pid_ = pid;
  p->stdin_fd_ = in_pipe[1];
  p->stdout_fd_ = out_pipe[0];
  // Started last, because read_output() uses stdout_fd_ at once. It holds the object's own
  // address, which stays the same when the unique_ptr is moved.
  p->reader_ = std::thread([raw = p.get()] { raw->read_output(); });
  return p;
}

Pondra::~Pondra() {
  // The order matters: the ended process closes its output, which lets the reader finish; only
  // after the join may stdout_fd_ be closed, since the reader still reads from it until then.
  stop();
  if (reader_.joinable()) reader_.join();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
}

void Pondra::read_output() {
  std::string partial;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> complete;
    // Takes out whole lines and keeps the rest for the next read: "ab\ncd" yields "ab" and leaves
    // "cd" in partial.
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      complete.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    if (!complete.empty()) {
      // Lines completed by one read share one time stamp.
      const auto now = Clock::now();
      // lines_ and arrivals_ grow together under the lock, so arrivals_[i] always belongs to
      // lines_[i].
      std::lock_guard lock(mu_);
      for (auto& l : complete) {
        lines_.push_back(std::move(l));
        arrivals_.push_back(now);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Text after the last newline still counts as a line.
  if (!partial.empty()) {
    lines_.push_back(partial);
    arrivals_.push_back(Clock::now());
  }
  // Set after the last line is stored, so a waiter that sees it has all the output there will be.
  output_ended_ = true;
  cv_.notify_all();
}

std::vector<std::string> Pondra::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<std::chrono::steady_clock::time_point> Pondra::arrival(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find(text) != std::string::npos) return arrivals_[i];
  }
  return std::nullopt;
}

std::size_t Pondra::line_count() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

std::string Pondra::transcript() const {
  std::string out = fmt::format("--- pondra pid {} ---\n", pid_);
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

std::optional<std::size_t> Pondra::wait_index(const std::function<bool(const std::string&)>& pred,
                                              Millis deadline, std::size_t from) {
  const auto end = Clock::now() + deadline;
  std::unique_lock lock(mu_);
  // i is kept across wake-ups, so a line is tested once. Passing an earlier line_count() as from
  // limits the search to lines that came later. pred runs with mu_ held and must not call back
  // into methods that lock it, such as lines().
  std::size_t i = from;
  for (;;) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) return i;
    }
    // Checked only after the scan, so a match among the final lines is found even when the output
    // has already ended.
    if (output_ended_) return std::nullopt;
    // Lines that arrived just as the time ran out get one more scan before giving up.
    if (cv_.wait_until(lock, end) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
  }
}

std::optional<std::size_t> Pondra::wait_index(std::string_view text, Millis deadline, std::size_t from) {
  const std::string t(text);
  return wait_index([&](const std::string& l) { return l.find(t) != std::string::npos; }, deadline, from);
}

std::optional<std::string> Pondra::wait_for(const std::function<bool(const std::string&)>& pred,
                                            Millis deadline, std::size_t from) {
  auto i = wait_index(pred, deadline, from);
  if (!i) return std::nullopt;
  // wait_index() has released the lock by now, but lines are only ever appended, so the index
  // still names the same line.
  std::lock_guard lock(mu_);
  return lines_[*i];
}

std::optional<std::string> Pondra::wait_for(std::string_view text, Millis deadline, std::size_t from) {
  auto i = wait_index(text, deadline, from);
  if (!i) return std::nullopt;
  std::lock_guard lock(mu_);
  return lines_[*i];
}

std::optional<std::string> Pondra::wait_message(std::string_view text, Millis deadline) {
  auto line = wait_for(text, deadline);
  if (!line) return std::nullopt;
  // Only the first line holding the text is considered; if it is not in the logger's form the
  // answer is none, even if a later line would be.
  auto parsed = parse_log_line(*line);
  return parsed ? std::optional<std::string>(parsed->message) : std::nullopt;
}

std::optional<Exit> Pondra::wait_exit(Millis deadline) {
  // A reaped pid cannot be waited for again and may be given to another process, so later calls
  // answer from exit_.
  if (exit_) return exit_;
  if (pid_ < 0) return std::nullopt;
  const auto end = Clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Exit e;
      e.exited = WIFEXITED(status);
      // Exit code 3 becomes {true, 3}; an end by SIGKILL becomes {false, 9}.
      e.status = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
      exit_ = e;
      // What it wrote before it ended is read before anyone looks.
      std::unique_lock lock(mu_);
      // The reader gets at least ten seconds to finish, even when the deadline was zero, as it is
      // when called from running().
      cv_.wait_until(lock, std::max(end, Clock::now() + Millis(10'000)), [&] { return output_ended_; });
      return exit_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so a zero deadline still polls once.
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

bool Pondra::running() { return !wait_exit(Millis(0)).has_value(); }

// running() reaps an ended process first, so the signal does not go to a pid that has been freed.
bool Pondra::signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

bool Pondra::write_stdin(std::string_view text) {
  // A pipe may accept only part of the text, so the loop goes on with what is left. After
  // close_stdin() the descriptor is -1 and the write fails.
  while (!text.empty()) {
    const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Pondra::close_stdin() { close_fd(stdin_fd_); }

void Pondra::stop() {
  // Does nothing once the end is recorded, so the fixture and the destructor can both call it.
  if (pid_ < 0 || exit_) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(Millis(10'000))) return;
  ::kill(pid_, SIGKILL);
  (void)wait_exit(Millis(60'000));
}

// ---- KISS ----

std::unique_ptr<Kiss> Kiss::connect_socket(const fs::path& path) {
  auto port = orvane_hostlink::SocketPort::connect(path.string(), Millis(50));
  if (!port.ok()) return nullptr;
  std::unique_ptr<Kiss> k(new Kiss());
  k->socket_ = std::move(port).value();
  // The link works on the port held in socket_, so the port is stored first; being declared
  // earlier, it is also destroyed after the link.
  k->link_ = std::make_unique<orvane_hostlink::Link>(*k->socket_);
  return k;
}

std::unique_ptr<Kiss> Kiss::open_pty(const fs::path& link) {
  // Non-blocking, so send_raw() and recv() handle a full or empty terminal themselves; O_NOCTTY
  // keeps it from becoming the test's controlling terminal.
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::unique_ptr<Kiss> k(new Kiss());
  k->pty_fd_ = fd;
  return k;
}

Kiss::~Kiss() { close_fd(pty_fd_); }

bool Kiss::send_raw(std::span<const std::uint8_t> bytes) {
  // Goes to the port beneath the link, so the bytes leave exactly as given, without framing.
  if (socket_) return socket_->write_all(bytes).ok();
  while (!bytes.empty()) {
    const ssize_t n = ::write(pty_fd_, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // The terminal's buffer is full: wait briefly for the other side to read. There is no
      // deadline here.
      if (errno == EAGAIN) std::this_thread::sleep_for(Millis(1));
      continue;
    }
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool Kiss::send(std::uint8_t cmd, std::span<const std::uint8_t> data) {
  if (link_) return link_->send(cmd, data).ok();
  Bytes buf(orvane_hdlc::max_encoded_len(data.size()) + 1);
  auto n = orvane_hdlc::encode_frame_raw(cmd, data, buf);
  if (!n.ok()) return false;
  return send_raw(std::span(buf.data(), *n));
}

std::optional<orvane_hostlink::Frame> Kiss::recv(Millis deadline) {
  if (link_) {
    const std::uint64_t now = orvane_hostlink::system_clock().now_us();
    // The link takes a point in time in microseconds, not a duration: 50 ms becomes now + 50000.
    auto f = link_->recv(now + static_cast<std::uint64_t>(deadline.count()) * 1000);
    if (!f.ok()) return std::nullopt;
    return *f;
  }
  const auto end = Clock::now() + deadline;
  for (;;) {
    // One read can complete several frames; they are handed out one per call, in order, before
    // anything more is read.
    if (!queued_.empty()) {
      auto f = std::move(queued_.front());
      queued_.erase(queued_.begin());
      return f;
    }
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{pty_fd_, POLLIN, 0};
    // Sleeps at most a second at a time, which also keeps the value within an int; a timeout or
    // error returns to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    std::uint8_t buf[512];
    const ssize_t n = ::read(pty_fd_, buf, sizeof buf);
    if (n <= 0) continue;
    for (auto& f : deframer_.push(std::span(buf, static_cast<std::size_t>(n))))
      queued_.push_back(std::move(f));
  }
}

std::optional<orvane_hostlink::Frame> Kiss::recv_cmd(std::uint8_t cmd, Millis deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    // Each recv() gets only the time left, so a stream of other frames cannot stretch the
    // deadline. Frames passed over are gone for later calls.
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = recv(left);
    if (!f) return std::nullopt;
    if (f->cmd == cmd) return f;
  }
}

std::optional<orvane_hostlink::Frame> Kiss::request(std::uint8_t cmd, std::span<const std::uint8_t> data,
                                                    Millis deadline, std::vector<std::uint8_t>* skipped) {
  if (!send(cmd, data)) return std::nullopt;
  const auto end = Clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = recv(left);
    if (!f) return std::nullopt;
    // A reply is recognised by its command byte alone, and a refusal is returned like one, so the
    // caller has to look at cmd to tell them apart.
    if (f->cmd == cmd || f->cmd == orvane_tarvik_proto::CMD_REFUSED) return f;
    if (skipped) skipped->push_back(f->cmd);
  }
}

// ---- the fixture ----

PondraTest::PondraTest() : ether_(tree_.root() / "calvor", "e2e") {}

PondraTest::~PondraTest() {
  // Stopped before anything is printed, so the transcripts and trace files hold all that the
  // processes wrote.
  for (auto& p : procs_) p->stop();
  if (HasFailure()) {
    for (const auto& p : procs_) std::cerr << p->transcript();
    for (const auto& t : traces_) {
      const Bytes text = read_file(t);
      if (!text.empty())
        std::cerr << "--- " << t.string() << " ---\n" << std::string(text.begin(), text.end());
    }
  }
  procs_.clear();
}

fs::path PondraTest::node_dir(std::string_view name) { return tree_.make_dir(name); }

Options PondraTest::node(std::int32_t id, const fs::path& dir) {
  Options o;
  for (const auto& [k, v] : ether_.env()) o.env[k] = v;
  o.env["PONDRA_NODE_ID"] = std::to_string(id);
  o.env["PONDRA_NODE_DIR"] = dir.string();
  // The boot burst within a second, not a minute.
  o.env["PONDRA_BOOT_SPREAD_MS"] = "1000";
  o.env["CALVOR_TRACE"] = (dir / "calvor.trace").string();
  // A node restarted in the same directory comes through here again; its trace is listed once so
  // that it is printed once.
  if (std::find(traces_.begin(), traces_.end(), dir / "calvor.trace") == traces_.end()) {
    traces_.push_back(dir / "calvor.trace");
  }
  return o;
}

Pondra& PondraTest::start(const Options& options) {
  auto p = Pondra::start(options);
  if (!p) {
    ADD_FAILURE() << "cannot start " << pondra_path();
    // A reference cannot stand for "none", so the test is left by an exception after the failure
    // is recorded.
    throw std::runtime_error("start failed");
  }
  procs_.push_back(std::move(p));
  // Stays valid as procs_ grows, since the vector moves only the owning pointers.
  return *procs_.back();
}

std::optional<Ran> PondraTest::run(Options options, Millis deadline) {
  // Numbered by runs_ (stderr-0, stderr-1, ...), so one run does not overwrite another's errors.
  if (options.stderr_path.empty()) options.stderr_path = tree_.root() / fmt::format("stderr-{}", runs_++);
  Pondra& p = start(options);
  // The program reads end of file at once instead of waiting for input.
  p.close_stdin();
  const auto exit = p.wait_exit(deadline);
  if (!exit) {
    ADD_FAILURE() << options.program << " still runs after " << deadline.count() << " ms\n" << p.transcript();
    p.stop();
    return std::nullopt;
  }
  const Bytes err = read_file(options.stderr_path);
  return Ran{*exit, p.lines(), std::string(err.begin(), err.end())};
}

Pondra& PondraTest::start_node(const Options& options) {
  Pondra& p = start(options);
  // Records a failure but still returns the process, so a test that needs the node up has to check
  // HasFailure() itself.
  if (!p.wait_for("[qvs] boot announce in ")) ADD_FAILURE() << "the node never came up\n" << p.transcript();
  return p;
}

}  // namespace orvane_e2e
