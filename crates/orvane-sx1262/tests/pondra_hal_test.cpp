// The driver over the simulator's own HAL and the calvor library: three
// processes, each with its station and chip, on one ether in real time.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calvor/calvor.h"
#include "orvane_lora_toa/toa.hpp"
#include "orvane_sx1262/commands.hpp"
#include "orvane_sx1262/sx1262.hpp"
#include "pondra_hal/hal.hpp"

using namespace orvane_sx1262;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 10'000;

std::optional<Sx1262Radio> open_radio(std::int32_t node, const std::string& ether) {
  if (calvor_station_open(node, "127.0.0.1", ether.c_str()) < 0) return std::nullopt;
  auto chip = pondra_hal::Chip::open(0);
  if (!chip) return std::nullopt;
  auto parts = std::move(*chip).split();
  auto radio = Sx1262Radio::with_clock(
      std::make_unique<pondra_hal::SimSpi>(parts.spi), std::make_unique<pondra_hal::SimPin>(parts.nss),
      std::make_unique<pondra_hal::SimPin>(parts.nreset), std::make_unique<pondra_hal::SimPin>(parts.busy),
      std::make_unique<pondra_hal::SimPin>(parts.dio1), std::make_unique<pondra_hal::StdDelay>());
  if (!radio.ok()) return std::nullopt;
  return std::move(radio).value();
}

bool put(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// n bytes, or none after kWaitMs without data.
std::optional<Bytes> get(int fd, std::size_t n) {
  Bytes b(n);
  std::size_t done = 0;
  while (done < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return std::nullopt;
    ssize_t r = ::read(fd, b.data() + done, n - done);
    if (r <= 0) return std::nullopt;
    done += static_cast<std::size_t>(r);
  }
  return b;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 53 + 7);
  return b;
}

// Child: listen, and report the first frame as its length and bytes.
[[noreturn]] void receiver(const std::string& ether, int out) {
  auto radio = open_radio(2, ether);
  if (!radio) ::_exit(10);
  (void)radio->start_rx();
  if (!put(out, {'R'})) ::_exit(11);
  for (int i = 0; i < kWaitMs; ++i) {
    auto flags = radio->get_irq_status();
    if (flags && (*flags & irq::kRxDone)) {
      auto st = radio->get_rx_buffer_status();
      if (!st || (*flags & irq::kCrcErr)) ::_exit(12);
      Bytes frame(st->payload_length);
      if (!radio->read_buffer(st->start_pointer, frame)) ::_exit(13);
      Bytes msg = {st->payload_length};
      msg.insert(msg.end(), frame.begin(), frame.end());
      ::_exit(put(out, msg) ? 0 : 14);
    }
    radio->delay().delay_ms(1);
  }
  ::_exit(15);
}

// Child: on 'G', say 'T' and send one long frame; report transmit's answer.
[[noreturn]] void long_sender(const std::string& ether, int in, int out) {
  auto radio = open_radio(3, ether);
  if (!radio) ::_exit(20);
  if (!put(out, {'R'})) ::_exit(21);
  auto go = get(in, 1);
  if (!go || (*go)[0] != 'G') ::_exit(22);
  if (!put(out, {'T'})) ::_exit(23);
  const std::uint8_t result = radio->transmit(pattern(255));
  ::_exit(put(out, {result}) ? 0 : 24);
}

// One detection to its end; the interrupt flags it ended with (0: never).
std::uint16_t cad(Sx1262Radio& r) {
  r.start_cad();
  if (!r.cad_running()) return 0;
  for (int i = 0; i < 1000; ++i) {
    auto flags = r.get_irq_status();
    if (flags && (*flags & (irq::kCadDone | irq::kTimeout))) {
      (void)r.end_cad();
      return *flags;
    }
    r.delay().delay_ms(1);
  }
  return 0;
}

struct Child {
  pid_t pid = -1;
  int from = -1;  // what the child says
  int to = -1;    // what we tell it
};

}  // namespace

TEST(PondraHal, TwoChipsInTwoProcessesHearEachOther) {
  char dir_template[] = "/tmp/orvane-sx1262-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string ether = "sx1262-" + std::to_string(::getpid());
  ASSERT_EQ(::setenv("CALVOR_DIR", dir.c_str(), 1), 0);

  // Both children before this process opens its station: a station's thread
  // must not be forked.
  int rx_pipe[2], tx_out[2], tx_in[2];
  ASSERT_EQ(::pipe(rx_pipe), 0);
  ASSERT_EQ(::pipe(tx_out), 0);
  ASSERT_EQ(::pipe(tx_in), 0);
  Child rx, tx;
  rx.pid = ::fork();
  ASSERT_GE(rx.pid, 0);
  if (rx.pid == 0) receiver(ether, rx_pipe[1]);
  tx.pid = ::fork();
  ASSERT_GE(tx.pid, 0);
  if (tx.pid == 0) long_sender(ether, tx_in[0], tx_out[1]);
  ::close(rx_pipe[1]);
  ::close(tx_out[1]);
  ::close(tx_in[0]);
  rx.from = rx_pipe[0];
  tx.from = tx_out[0];
  tx.to = tx_in[1];

  const std::string trace = dir + "/trace";
  ASSERT_EQ(::setenv("CALVOR_TRACE", trace.c_str(), 1), 0);
  auto radio = open_radio(1, ether);

  auto finish = [&](Child& c) -> int {
    int status = 0;
    for (int i = 0; i < kWaitMs / 10; ++i) {
      if (::waitpid(c.pid, &status, WNOHANG) == c.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::usleep(10'000);
    }
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
    return -1;
  };

  if (radio) {
    EXPECT_EQ(get(rx.from, 1), Bytes{'R'});
    EXPECT_EQ(get(tx.from, 1), Bytes{'R'});

    // A frame goes out and arrives intact.
    const Bytes frame = pattern(50);
    EXPECT_EQ(radio->transmit(frame), Sx1262Radio::kTxSent);
    auto len = get(rx.from, 1);
    ASSERT_TRUE(len.has_value());
    EXPECT_EQ(get(rx.from, (*len)[0]), frame);

    // The library's own account of the frame's time on air.
    std::ifstream lines(trace);
    std::string line;
    std::int64_t airtime_us = -1;
    while (std::getline(lines, line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "tx" && j.value("sender", 0) == 1) {
        airtime_us = j.value("airtime_us", std::int64_t{-1});
      }
    }
    ASSERT_GT(airtime_us, 0);
    EXPECT_EQ(static_cast<std::uint32_t>((airtime_us + 999) / 1000),
              orvane_lora_toa::tarvik_frame_ms(frame.size(), 7, 125'000, 5));

    // A detection on the quiet channel ends without activity; one during the
    // other's 416-ms frame hears it.
    EXPECT_EQ(cad(*radio) & (irq::kCadDone | irq::kCadDetected), irq::kCadDone);
    ASSERT_TRUE(put(tx.to, {'G'}));
    EXPECT_EQ(get(tx.from, 1), Bytes{'T'});
    // Detections until one hears the frame, for as long as it is on the air:
    // the sender answers once it is over.
    bool heard = false;
    bool over = false;
    while (!heard && !over) {
      heard = (cad(*radio) & irq::kCadDetected) != 0;
      pollfd p{tx.from, POLLIN, 0};
      over = ::poll(&p, 1, 0) != 0;
    }
    EXPECT_TRUE(heard) << "no detection heard the 416-ms frame";
    EXPECT_EQ(get(tx.from, 1), Bytes{Sx1262Radio::kTxSent});
  } else {
    ADD_FAILURE() << "no station or chip for node 1";
    put(tx.to, {'X'});
  }

  EXPECT_EQ(finish(rx), 0);
  EXPECT_EQ(finish(tx), 0);
  for (int fd : {rx.from, tx.from, tx.to}) ::close(fd);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
