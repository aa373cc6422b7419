// The console and the log: what standard input gets back, the form of the
// lines on standard output, and the log ring the host drains.

#include <sstream>

#include "orvane_tarvik_proto/commands.hpp"
#include "pondra_harness.hpp"

namespace orvane_e2e {
namespace {

namespace tp = orvane_tarvik_proto;

constexpr std::string_view kAnswer = "no text commands here: configure this station with qvcfg on ";

class Console : public PondraTest {
 protected:
  Pondra& start_socket_node(const fs::path& dir) {
    Options o = node(1, dir);
    o.env["PONDRA_DOOR"] = "unix";
    return start_node(o);
  }
};

TEST_F(Console, AnswersALineAndOutlivesItsInput) {
  const fs::path dir = fs::canonical(node_dir("console"));
  Pondra& p = start_socket_node(dir);
  ASSERT_TRUE(p.write_stdin("\n   \t \r\nhelp\n"));
  const std::string expected = std::string(kAnswer) + (dir / "kiss").string();
  ASSERT_TRUE(p.wait_for([&](const std::string& l) { return l == expected; })) << p.transcript();
  p.close_stdin();

  // The node still answers its door once the console has ended.
  auto kiss = Kiss::connect_socket(dir / "kiss");
  ASSERT_TRUE(kiss);
  const std::uint8_t stats[] = {tp::LOG_RING_STATS};
  const auto reply = kiss->request(tp::CMD_LOG_RING, stats);
  ASSERT_TRUE(reply) << p.transcript();
  EXPECT_EQ(reply->cmd, tp::CMD_LOG_RING);
  EXPECT_TRUE(p.running());

  std::size_t answers = 0;
  for (const auto& l : p.lines()) answers += l.rfind(kAnswer, 0) == 0 ? 1 : 0;
  EXPECT_EQ(answers, 1u) << "blank lines get no answer";
}

TEST_F(Console, LogLinesKeepTheirFormAndTheRingHoldsTheSameRecords) {
  const fs::path dir = node_dir("ring");
  Pondra& p = start_socket_node(dir);
  auto kiss = Kiss::connect_socket(dir / "kiss");
  ASSERT_TRUE(kiss);

  // The whole ring, drained 240 bytes at a time.
  std::string ring;
  for (int i = 0; i < 200; ++i) {
    const std::uint8_t read[] = {tp::LOG_RING_READ};
    const auto reply = kiss->request(tp::CMD_LOG_RING, read);
    ASSERT_TRUE(reply) << p.transcript();
    ASSERT_EQ(reply->cmd, tp::CMD_LOG_RING);
    ASSERT_LE(reply->data.size(), 240u);
    if (reply->data.empty()) break;
    ring.append(reply->data.begin(), reply->data.end());
  }
  ASSERT_FALSE(ring.empty());
  ASSERT_EQ(ring.back(), '\n');

  std::istringstream records(ring);
  std::string record;
  std::size_t count = 0;
  std::string first;
  while (std::getline(records, record)) {
    // "12345 I message": the same time, level and text as a line on
    // standard output.
    const auto sp1 = record.find(' ');
    ASSERT_NE(sp1, std::string::npos) << record;
    ASSERT_GT(record.size(), sp1 + 3) << record;
    const std::uint64_t t = std::stoull(record.substr(0, sp1));
    const char letter = record[sp1 + 1];
    const std::string message = record.substr(sp1 + 3);
    const auto line = p.wait_for([&](const std::string& l) {
      auto parsed = parse_log_line(l);
      return parsed && parsed->t_ms == t && parsed->level[0] == letter && parsed->message == message;
    });
    EXPECT_TRUE(line) << "ring record without its line: " << record;
    if (count++ == 0) first = message;
  }
  EXPECT_GT(count, 20u);
  EXPECT_EQ(first.rfind("pondra ", 0), 0u) << "the banner is the ring's first record: " << first;

  for (const auto& l : p.lines()) EXPECT_TRUE(parse_log_line(l)) << "not a log line: " << l;
}

}  // namespace
}  // namespace orvane_e2e
