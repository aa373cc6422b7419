/*
 * Exercises the platform that a node runs on: its file store, log ring, reboot flag, clock and
 * random source, together with the set-up of the store directory. The store tests go through
 * kv_save, kv_load and kv_delete, then look at the directory directly, so that leftovers, modes
 * and exact bytes are seen as well as return values. The random source is compared with a hash
 * chain computed here. The ring, the reboot flag and the activity counter are shared by the whole
 * process, so tests clear them or measure a difference.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "env.hpp"
#include "platform.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
using orvane_node::KvKey;
using orvane_node::KvKind;
using orvane_node::PlatformError;
using pondra::Entropy;
using pondra::SimPlatform;
using pondra_test::CaptureLog;
using pondra_test::TempDir;

namespace {

// Gives an empty vector for a file that cannot be opened.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted because a directory is listed in no fixed order.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test an empty store under its own temporary directory. kv_ is built from tmp_ and so
// must follow it. The log capture is a member while the platform is made in the constructor body,
// so even the platform's first lines are caught.
class PondraStore : public ::testing::Test {
 protected:
  PondraStore() : kv_(tmp_.path() / "state" / "kv") {
    fs::create_directories(kv_);
    platform_ = std::make_unique<SimPlatform>(Entropy::with_seed("t", 1), kv_.string());
  }

  TempDir tmp_;
  fs::path kv_;
  std::unique_ptr<SimPlatform> platform_;
  CaptureLog log_;
};

}  // namespace

TEST_F(PondraStore, EachKeyHasItsNumberedFileWithTheExactBytesAndOwnerOnlyMode) {
  struct Case {
    KvKey key;
    const char* file;
  };
  // Most kinds have one fixed number. LoRaConfig takes 16 plus its index, so index 3 is file 19.
  const Case cases[] = {
      {{KvKind::Identity, 0}, "1"},      {{KvKind::LoRaConfig, 0}, "16"}, {{KvKind::LoRaConfig, 3}, "19"},
      {{KvKind::AuthKeys, 0}, "2"},      {{KvKind::MgmtAcl, 0}, "6"},     {{KvKind::NodeConfig, 0}, "5"},
      {{KvKind::Page, 0}, "3"},          {{KvKind::TcpUplink, 0}, "4"},   {{KvKind::NodeName, 0}, "7"},
      {{KvKind::BootCounter, 0}, "8"},   {{KvKind::Ratchets, 0}, "9"},    {{KvKind::DutyLedger, 0}, "10"},
      {{KvKind::MailboxRules, 0}, "11"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::uint8_t> bytes(64);
    // The step of 7 is odd, so 64 bytes in a row are all different even where the sum wraps past
    // 255; a shifted or lost byte would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + c.file[0]);
    ASSERT_TRUE(platform_->kv_save(c.key, bytes).ok());
    EXPECT_EQ(read_file(kv_ / c.file), bytes);
    struct stat st {};
    ASSERT_EQ(::stat((kv_ / c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::array<std::uint8_t, 64> back{};
    auto loaded = platform_->kv_load(c.key, back);
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    // Two layers are opened here: the result of the call, then the optional that tells a stored
    // record from an absent one. The value inside is the record's length.
    EXPECT_EQ(**loaded, 64u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
    expected.push_back(c.file);
  }
  // Sorted as text, like dir_names, which puts "10" before "2".
  std::sort(expected.begin(), expected.end());
  // Nothing else, in particular no temporary file, is left behind.
  EXPECT_EQ(dir_names(kv_), expected);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PondraStore, SaveReplacesTheRecordWhole) {
  const KvKey key{KvKind::NodeConfig, 0};
  // The long record goes first: writing three bytes over thirty in place would leave 27 old ones
  // behind.
  const std::vector<std::uint8_t> longer(30, 0xAA), shorter = {1, 2, 3};
  ASSERT_TRUE(platform_->kv_save(key, longer).ok());
  ASSERT_TRUE(platform_->kv_save(key, shorter).ok());
  EXPECT_EQ(read_file(kv_ / "5"), shorter);
  EXPECT_EQ(dir_names(kv_), std::vector<std::string>{"5"});
}

TEST_F(PondraStore, KindsWithoutAFileAreAbsentAndCannotBeSaved) {
  // Loading such a kind succeeds with nothing in it, just like a record never saved, while saving
  // and deleting report an error. None of it is logged.
  for (KvKind kind : {KvKind::Mesh, KvKind::WifiSta, KvKind::WifiAp}) {
    std::array<std::uint8_t, 8> buf{};
    auto loaded = platform_->kv_load({kind, 0}, buf);
    ASSERT_TRUE(loaded.ok());
    EXPECT_FALSE(loaded->has_value());
    const std::uint8_t b = 1;
    auto saved = platform_->kv_save({kind, 0}, {&b, 1});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), PlatformError::store_write());
    EXPECT_FALSE(platform_->kv_delete({kind, 0}).ok());
  }
  EXPECT_TRUE(dir_names(kv_).empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PondraStore, AMissingRecordIsAbsentAndDeletingItSucceeds) {
  std::array<std::uint8_t, 8> buf{};
  auto loaded = platform_->kv_load({KvKind::Identity, 0}, buf);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  // Deleting what is not there counts as done, so callers need not look first.
  EXPECT_TRUE(platform_->kv_delete({KvKind::Identity, 0}).ok());

  const std::uint8_t b = 9;
  ASSERT_TRUE(platform_->kv_save({KvKind::BootCounter, 0}, {&b, 1}).ok());
  EXPECT_TRUE(platform_->kv_delete({KvKind::BootCounter, 0}).ok());
  EXPECT_FALSE(fs::exists(kv_ / "8"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PondraStore, ARecordLongerThanTheBufferIsToldApartWithItsFirstBytes) {
  std::string record;
  for (int i = 0; i < 4160; ++i) record += static_cast<char>('a' + i % 26);
  // Written around the platform, to get a record far longer than the buffer. The 16 bytes expected
  // back are "abcdefghijklmnop".
  std::ofstream(kv_ / "5", std::ios::binary) << record;
  std::array<std::uint8_t, 16> buf{};
  auto loaded = platform_->kv_load({KvKind::NodeConfig, 0}, buf);
  ASSERT_FALSE(loaded.ok());
  // An error of its own, apart from store_read, lets a caller see that the buffer holds the start
  // of a longer record.
  EXPECT_EQ(loaded.error(), PlatformError::store_long());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), record.substr(0, 16));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN [kv] " + (kv_ / "5").string() +
                                                   " holds 4160 B, the caller has room for 16"});

  // Exactly the buffer's size fits.
  std::vector<std::uint8_t> exact(record.size());
  auto fits = platform_->kv_load({KvKind::NodeConfig, 0}, exact);
  ASSERT_TRUE(fits.ok());
  // An absent record would turn into 0 here and fail the comparison.
  EXPECT_EQ(fits->value_or(0), record.size());
}

// What sits at a record's path but cannot be read (a directory, a FIFO that
// would block a plain open, a socket) is a read failure named in one line,
// and no later save of the run replaces it; other records are saved as ever.
TEST_F(PondraStore, ARecordThatCannotBeReadIsNamedAndNotWrittenOver) {
  struct Case {
    const char* name;
    // Puts the obstacle at the record's path.
    std::function<void(const fs::path&)> plant;
    // Reason expected right after the path in the log line; null where the wording is not checked.
    const char* why;
  };
  // The descriptors stay open through the loop and are closed at the end.
  std::vector<int> sockets;
  const Case cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"socket",
       [&](const fs::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The path must fit with its terminating zero, hence strictly less; strcpy below does no
         // check of its own.
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         sockets.push_back(fd);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kv_);
    fs::create_directories(kv_);
    // A platform of its own for each case, so that a record marked unreadable in one does not
    // colour the next.
    SimPlatform platform(Entropy::with_seed("t", 1), kv_.string());
    log_.clear();
    c.plant(kv_ / "5");
    std::array<std::uint8_t, 8> buf{};
    auto loaded = platform.kv_load({KvKind::NodeConfig, 0}, buf);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), PlatformError::store_read());
    ASSERT_EQ(log_.lines().size(), 1u);
    const std::string line = log_.lines()[0];
    const std::string head = "WARN [kv] read " + (kv_ / "5").string() + ": ";
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    if (c.why != nullptr) {
      EXPECT_EQ(line.find(c.why), head.size()) << line;
    }
    EXPECT_NE(line.find("; the record is kept as it is and not written this run"), std::string::npos) << line;

    const std::vector<std::uint8_t> defaults = {0, 0, 0};
    // The refusal protects the obstacle: a node that failed to read its settings would otherwise
    // save defaults over them.
    EXPECT_EQ(platform.kv_save({KvKind::NodeConfig, 0}, defaults).error(), PlatformError::store_write());
    // The obstacle is still what it was. symlink_status looks at the entry itself and would not
    // follow a link.
    EXPECT_NE(fs::symlink_status(kv_ / "5").type(), fs::file_type::regular);
    EXPECT_FALSE(fs::exists(kv_ / "5.tmp"));
    // The block is on one record, not on the store.
    EXPECT_TRUE(platform.kv_save({KvKind::NodeName, 0}, defaults).ok());
    EXPECT_EQ(read_file(kv_ / "7"), defaults);
  }
  for (int fd : sockets) ::close(fd);
}

TEST_F(PondraStore, AFifoAtTheTemporaryNameHoldsNoSaveUp) {
  // Opening a FIFO for writing normally waits for a reader. None ever comes here, so a save that
  // waited would hang the test.
  ASSERT_EQ(::mkfifo((kv_ / "5.tmp").c_str(), 0600), 0);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(platform_->kv_save({KvKind::NodeConfig, 0}, bytes).error(), PlatformError::store_write());
  EXPECT_FALSE(fs::exists(kv_ / "5"));
}

TEST_F(PondraStore, ALinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path outside = tmp_.path() / "outside";
  // Following the link would overwrite this file, which lies outside the store.
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, kv_ / "5.tmp");
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto saved = platform_->kv_save({KvKind::NodeConfig, 0}, bytes);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), PlatformError::store_write());
  EXPECT_EQ(read_file(outside), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  // The refusal comes before the rename, so no record appears under the final name either.
  EXPECT_FALSE(fs::exists(kv_ / "5"));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("WARN [kv] write " + (kv_ / "5").string() + ": ", 0), 0u);
}

TEST_F(PondraStore, AFailedRenameLeavesNoTemporaryFile) {
  const KvKey key{KvKind::DutyLedger, 0};
  // A rename cannot replace a non-empty directory.
  fs::create_directories(kv_ / "10" / "x");
  const std::vector<std::uint8_t> fresh = {2, 2};
  // The bytes go to 10.tmp first and only the rename onto 10 fails, so the save has to remove the
  // temporary file itself.
  auto saved = platform_->kv_save(key, fresh);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(fs::is_directory(kv_ / "10"));
  EXPECT_FALSE(fs::exists(kv_ / "10.tmp"));
}

TEST_F(PondraStore, StoreWritesAndDeletesCountAsActivityLoadsDoNot) {
  // The counter belongs to the process and other tests move it, so only the difference is used.
  const auto before = pondra::ACTS.load();
  const std::uint8_t b = 1;
  std::array<std::uint8_t, 4> buf{};
  (void)platform_->kv_save({KvKind::BootCounter, 0}, {&b, 1});
  (void)platform_->kv_save({KvKind::Mesh, 0}, {&b, 1});
  (void)platform_->kv_load({KvKind::BootCounter, 0}, buf);
  (void)platform_->kv_delete({KvKind::BootCounter, 0});
  // Three: the save, the save of a kind that has no file, and the delete. A refused save counts
  // too; the load does not.
  EXPECT_EQ(pondra::ACTS.load() - before, 3u);
}

TEST(PondraLogRing, DrainMovesAtMost240BytesAndStatsFollow) {
  SimPlatform p(Entropy::with_seed("x", 0));
  // Other tests may have left text in the ring, which would upset the counts.
  p.log_clear();
  pondra::RING.write(std::string(300, 'a'));
  EXPECT_EQ(p.log_stats().buffered, 300u);
  std::array<std::uint8_t, 240> buf{};
  // 300 bytes leave in draws of 240 and 60, and then there is nothing. Bytes taken out this way
  // are not counted as dropped.
  EXPECT_EQ(p.log_drain(buf), 240u);
  EXPECT_EQ(p.log_stats().buffered, 60u);
  EXPECT_EQ(p.log_drain(buf), 60u);
  EXPECT_EQ(p.log_drain(buf), 0u);
  EXPECT_EQ(p.log_stats().dropped, 0u);
}

TEST(PondraReboot, RequestSetsTheFlag) {
  SimPlatform p(Entropy::with_seed("x", 0));
  // The flag is global: cleared here so that a true value must come from the request, and again at
  // the end for whatever runs next.
  pondra::REBOOT_REQUESTED = false;
  p.request_reboot();
  EXPECT_TRUE(pondra::REBOOT_REQUESTED.load());
  pondra::REBOOT_REQUESTED = false;
}

TEST(PondraClock, NodeTimeCountsFromTheProcessStart) {
  const auto t0 = pondra::node_time_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto t1 = pondra::node_time_ms();
  // Sleeping lasts at least the time asked for, and cutting both readings to whole milliseconds
  // cannot make a gap of 20 or more come out below 20.
  EXPECT_GE(t1, t0 + 20);
  // The start is fixed once; a second call must not take a new instant.
  EXPECT_EQ(pondra::START.instant(), pondra::START.instant());
  // The wrapping clock is node time truncated to 32 bits: a reading of it
  // lies between two readings of node time around it.
  const auto before = static_cast<std::uint32_t>(pondra::node_time_ms());
  const std::uint32_t a = pondra::clock_ms32();
  const auto after = static_cast<std::uint32_t>(pondra::node_time_ms());
  // Distances from the first reading stay right across the wrap. With before at 0xFFFFFFFF, a at 1
  // and after at 2 they are 2 and 3, while comparing the raw values would put before last.
  EXPECT_LE(static_cast<std::uint32_t>(a - before), static_cast<std::uint32_t>(after - before));
}

// ---- random source ----

namespace {

std::vector<std::uint8_t> draw(Entropy& e, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EXPECT_TRUE(e.fill(out).ok());
  return out;
}

}  // namespace

TEST(PondraEntropy, SeededStreamIsTheHashChainOfSeedAndNodeId) {
  // seed = SHA-256("pondra station entropy" 00 "abc" 00 id-le32),
  // block k = SHA-256(seed || k as u64 little-endian).
  const std::int32_t id = -2;
  // The zero bytes are added as characters, since a zero inside a literal would end the string
  // early.
  std::string pre = std::string("pondra station entropy") + '\0' + "abc" + '\0';
  // -2 in two's complement, least significant byte first. A negative id shows that the sign is
  // kept.
  pre += std::string("\xFE\xFF\xFF\xFF", 4);
  std::uint8_t seed[32];
  crypto_hash_sha256(seed, reinterpret_cast<const unsigned char*>(pre.data()), pre.size());
  std::vector<std::uint8_t> expected;
  // Three blocks of 32 bytes make 96, the sum of the draws of 4, 40 and 52 below.
  for (std::uint64_t k = 0; k < 3; ++k) {
    std::uint8_t in[40];
    std::memcpy(in, seed, 32);
    // Shifting fixes the byte order whatever the machine: block 1 is hashed with 01 and seven
    // zeros.
    for (int i = 0; i < 8; ++i) in[32 + i] = static_cast<std::uint8_t>(k >> (8 * i));
    std::uint8_t block[32];
    crypto_hash_sha256(block, in, sizeof in);
    expected.insert(expected.end(), block, block + 32);
  }
  Entropy e = Entropy::with_seed("abc", id);
  EXPECT_TRUE(e.seeded());
  // Split across calls, the stream is the same as in one draw.
  auto a = draw(e, 4);
  auto b = draw(e, 40);
  auto c = draw(e, 52);
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  EXPECT_EQ(a, expected);
}

TEST(PondraEntropy, SameSeedAndIdRepeatADifferentIdDoesNot) {
  Entropy a = Entropy::with_seed("mesh", 5);
  Entropy b = Entropy::with_seed("mesh", 5);
  Entropy c = Entropy::with_seed("mesh", 6);
  const auto x = draw(a, 100);
  EXPECT_EQ(x, draw(b, 100));
  EXPECT_NE(x, draw(c, 100));
}

TEST(PondraEntropy, FromEnvIsSeededOnlyByANonEmptySeed) {
  {
    pondra_test::ScopedEnv env("PONDRA_SEED", "mesh");
    Entropy e = Entropy::from_env(5);
    EXPECT_TRUE(e.seeded());
    Entropy ref = Entropy::with_seed("mesh", 5);
    // One byte more than a block, so the second block is compared too.
    EXPECT_EQ(draw(e, 33), draw(ref, 33));
  }
  // The last value is not empty, but it is not UTF-8 and so gives no seed.
  const char* const unseeded[] = {"", nullptr, "\xFF"};
  for (const char* v : unseeded) {
    pondra_test::ScopedEnv env("PONDRA_SEED", v);
    Entropy e = Entropy::from_env(5);
    EXPECT_FALSE(e.seeded());
    // The operating system's bytes: two draws differ.
    EXPECT_NE(draw(e, 32), draw(e, 32));
  }
}

TEST(PondraEntropy, MovingKeepsTheStreamPosition) {
  Entropy a = Entropy::with_seed("m", 1);
  Entropy ref = Entropy::with_seed("m", 1);
  (void)draw(a, 10);
  (void)draw(ref, 10);
  // Ten bytes are gone, so 22 of the first block are still waiting. The move has to carry them
  // along with the block count: the 30 bytes drawn below are those 22 and 8 of the next block.
  Entropy moved = std::move(a);
  SimPlatform p(std::move(moved));
  std::vector<std::uint8_t> out(30);
  ASSERT_TRUE(p.fill_random(out).ok());
  EXPECT_EQ(out, draw(ref, 30));
}

TEST(PondraHostKeepsMail, SetNonEmptyAndNotZero) {
  using pondra::switch_value;
  EXPECT_FALSE(switch_value(std::nullopt));
  EXPECT_FALSE(switch_value(std::string("")));
  EXPECT_FALSE(switch_value(std::string("0")));
  // Only the exact text "0" turns the switch off; the value is not read as a number.
  EXPECT_TRUE(switch_value(std::string("00")));
  EXPECT_TRUE(switch_value(std::string("yes")));
}

TEST(PondraStoreDir, CreatesOwnerOnlyDirectoriesAndKeepsExistingOnes) {
  TempDir dir(true);
  // The store path is relative to the working directory, so the test has to run from inside its
  // temporary directory.
  ASSERT_EQ(pondra::make_store_dir(), std::nullopt);
  // The parent is checked as well, because both levels are created by the call.
  for (const char* p : {"state", "state/kv"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // An existing store is reused without complaint.
  std::ofstream("state/kv/1") << "id";
  EXPECT_EQ(pondra::make_store_dir(), std::nullopt);
  EXPECT_TRUE(fs::exists("state/kv/1"));
}

TEST(PondraStoreDir, AFileInTheWayIsAStartUpFailure) {
  TempDir dir(true);
  std::ofstream("state") << "not a directory";
  auto err = pondra::make_store_dir();
  ASSERT_TRUE(err.has_value());
  // The message names the whole store path even though the obstacle is its parent.
  EXPECT_EQ(err->rfind("mkdir state/kv: ", 0), 0u) << *err;
}
