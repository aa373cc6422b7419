#pragma once

// A scripted node behind a Unix-domain socket in a fresh directory: it reads
// the tool's request frames and answers each with the bytes the test gives,
// possibly in several pieces. It serves one connection after the other.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_hdlc/kiss.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/cli.hpp"
#include "qvcfg/console.hpp"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;
using orvane_hostlink::Frame;
namespace proto = orvane_tarvik_proto;

inline Bytes frame(std::uint8_t cmd, const Bytes& data = {}) {
  Bytes out(2 * data.size() + 4);
  auto n = orvane_hdlc::encode_frame_raw(cmd, data, out);
  out.resize(n.ok() ? *n : 0);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Reply {
  std::vector<Bytes> pieces;  // written one after the other, a little apart
  bool close = false;         // close the connection afterwards
};

inline Reply answer(std::uint8_t cmd, const Bytes& data = {}) { return Reply{{frame(cmd, data)}}; }
inline Reply refuse(std::uint8_t code) { return answer(proto::CMD_REFUSED, Bytes{code}); }
inline Reply silence() { return Reply{}; }

class FakeNode {
 public:
  using Script = std::function<Reply(const Frame&)>;

  explicit FakeNode(Script script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/qvcfg-node-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/kiss";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0) {
      std::perror("fake node");
      std::abort();
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeNode() {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  const std::string& path() const { return path_; }

  std::vector<Frame> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until n replies have been written whole (they are then in the
  // tool's socket); false at the deadline.
  bool wait_replies_sent(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return sent_cv_.wait_for(lock, deadline, [&] { return replies_sent_ >= n; });
  }

  // The requests after the opening greeting of each connection.
  std::vector<Frame> commands() const {
    std::vector<Frame> out;
    for (auto& f : requests()) {
      if (f.cmd != proto::CMD_DETECT) out.push_back(f);
    }
    return out;
  }

  // Answers the greeting as a node does, everything else by the script.
  static Script greeting_then(Script rest) {
    return [rest](const Frame& f) {
      if (f.cmd == proto::CMD_DETECT && f.data == Bytes{proto::DETECT_HANDSHAKE}) {
        return answer(proto::CMD_DETECT, Bytes{proto::DETECT_ANSWER});
      }
      return rest(f);
    };
  }

 private:
  bool wait_readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void serve() {
    while (wait_readable(listen_)) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      orvane_hostlink::Deframer d;
      bool open = true;
      while (open && wait_readable(c)) {
        std::uint8_t buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (const Frame& f : d.push(std::span(buf, static_cast<std::size_t>(n)))) {
          {
            std::lock_guard lock(mu_);
            requests_.push_back(f);
          }
          const Reply r = script_(f);
          for (std::size_t i = 0; i < r.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            (void)!::send(c, r.pieces[i].data(), r.pieces[i].size(), MSG_NOSIGNAL);
          }
          {
            std::lock_guard lock(mu_);
            ++replies_sent_;
          }
          sent_cv_.notify_all();
          if (r.close) {
            open = false;
            break;
          }
        }
      }
      ::close(c);
    }
  }

  Script script_;
  std::string dir_;
  std::string path_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable sent_cv_;
  std::vector<Frame> requests_;
  std::size_t replies_sent_ = 0;
  std::thread thread_;
};

// Points the tool's output at buffers for the life of the object.
class Capture {
 public:
  Capture() {
    out_ = ::open_memstream(&out_buf_, &out_len_);
    err_ = ::open_memstream(&err_buf_, &err_len_);
    saved_ = qvcfg::console();
    qvcfg::console() = qvcfg::Console{out_, err_};
  }
  ~Capture() {
    qvcfg::console() = saved_;
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  std::string out() {
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::string err() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }

 private:
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  std::size_t out_len_ = 0;
  std::size_t err_len_ = 0;
  qvcfg::Console saved_;
};

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// One run of the tool with these words after the program name.
inline Outcome run_tool(std::vector<std::string> words) {
  Capture cap;
  words.insert(words.begin(), "qvcfg");
  const int status = qvcfg::run(words);
  return {status, cap.out(), cap.err()};
}

}  // namespace testing_support
