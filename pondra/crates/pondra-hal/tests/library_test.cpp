// The hardware layer over the real library, on a private ether in a private
// registry directory.

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pondra_hal/hal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One station per process: opened on first use, its registry removed when
// the tests are over.
class Registry : public ::testing::Environment {
 public:
  // Runs before any test, so the environment is in place when station() first opens the library's
  // station.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pondra-hal-XXXXXX").string();
    // mkdtemp writes the final name into tmpl itself; when it fails, dir_ stays empty and TearDown
    // removes nothing.
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    ::setenv("CALVOR_DIR", dir_.c_str(), 1);
    ::unsetenv("CALVOR_LINKS");
    ::unsetenv("CALVOR_TRACE");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};
// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] auto* const g_registry = ::testing::AddGlobalTestEnvironment(new Registry);

// The static opens the station once per process, and every later call answers that first result.
bool station() {
  static const std::int32_t opened = calvor_station_open(1, "127.0.0.1", "pondra-hal-test");
  return opened == 0;
}

// Owns the parts of one chip and wraps each command or query in its own NSS frame. Its end closes
// the chip, which lets the next test open slot 0 again.
struct Board {
  explicit Board(pondra_hal::Chip chip) : parts(std::move(chip).split()) {}

  void command(const Bytes& bytes) {
    parts.nss.set_low();
    parts.spi.write(bytes);
    parts.nss.set_high();
  }
  Bytes query(const Bytes& bytes, std::size_t n) {
    Bytes out(n);
    parts.nss.set_low();
    parts.spi.write(bytes);
    // The transfer happens here, so out is filled before NSS rises.
    parts.spi.read(out);
    parts.nss.set_high();
    return out;
  }
  pondra_hal::Chip::Parts parts;
};

TEST(Library, RegisterThroughTheLayerAndReset) {
  ASSERT_TRUE(station());
  auto chip = pondra_hal::Chip::open(0);
  ASSERT_TRUE(chip);
  EXPECT_FALSE(pondra_hal::Chip::open(0));  // one chip per station
  Board b(std::move(*chip));
  // 0x1D reads registers from 0x0740 on; the fourth byte clocks out a status byte before the two
  // values.
  EXPECT_EQ(b.query({0x1D, 0x07, 0x40, 0x00}, 2), (Bytes{0x14, 0x24}));
  b.command({0x0D, 0x07, 0x40, 0x34, 0x44});
  EXPECT_EQ(b.query({0x1D, 0x07, 0x40, 0x00}, 2), (Bytes{0x34, 0x44}));
  b.parts.nreset.set_low();
  b.parts.nreset.set_high();
  // The written values are gone, so the reset reached the chip.
  EXPECT_EQ(b.query({0x1D, 0x07, 0x40, 0x00}, 2), (Bytes{0x14, 0x24}));
  EXPECT_FALSE(b.parts.busy.is_high());
  b.command({0x80, 0x00});
  EXPECT_TRUE(b.parts.busy.is_high());   // the armed reading
  EXPECT_FALSE(b.parts.busy.is_high());  // then the chip's own
}

TEST(Library, Dio1FromTheLibraryThreadReachesThePipe) {
  ASSERT_TRUE(station());
  auto chip = pondra_hal::Chip::open(0);
  ASSERT_TRUE(chip);
  Board b(std::move(*chip));
  auto pipe = pondra_hal::attention_pipe();
  ASSERT_GE(pipe.read_end, 0);
  pondra_hal::ATTENTION.drain();

  b.command({0x80, 0x00});
  b.command({0x8A, 0x01});
  b.command({0x86, 0x36, 0x57, 0x99, 0x99});
  b.command({0x8B, 0x0C, 0x04, 0x01, 0x01});  // SF12: a long frame
  b.command({0x8C, 0x00, 0x12, 0x00, 0x0A, 0x01, 0x00});
  // Both masks are 0x03FF: the first enables the interrupts, the second routes them to DIO1,
  // without which the pin would not rise.
  b.command({0x08, 0x03, 0xFF, 0x03, 0xFF, 0x00, 0x00, 0x00, 0x00});
  // Ten payload bytes from offset 0, matching the length 0x0A in the packet parameters above.
  b.command({0x0E, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  b.command({0x83, 0x00, 0x00, 0x00});
  // While the frame flies a short delay stretches toward its end.
  EXPECT_GT(pondra_hal::delay_plan_ns(10'000), 10'000u);

  pollfd p{pipe.read_end, POLLIN, 0};
  // The poll returns at the pipe's byte; 30 s is only the limit for a rise that does not come.
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  EXPECT_TRUE(pondra_hal::DIO1_HIGH.load());
  EXPECT_TRUE(b.parts.dio1.is_high());
  EXPECT_EQ(b.query({0x12, 0x00}, 2), (Bytes{0x00, 0x01}));  // TxDone
  EXPECT_EQ(pondra_hal::delay_plan_ns(10'000), 10'000u);
  // Clearing the interrupt flags is what lets DIO1 fall.
  b.command({0x02, 0x03, 0xFF});
  EXPECT_FALSE(b.parts.dio1.is_high());
}

}  // namespace
