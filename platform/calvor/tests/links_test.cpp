/*
 * Checks how the loss between stations is read from text and applied. LinkTable::parse fills a
 * table of directed pairs and returns the numbers of the lines it refused, and between answers for
 * one direction, falling back to a default. LinkFile puts a file behind such a table: current
 * looks at the file on each call, reads it again if it changed and reports trouble once on stderr.
 * drops decides whether a single frame is lost. The tests that write files use a temporary
 * directory named after the process id, so that test processes running side by side don't meet.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "links.hpp"

namespace {

using calvor::LinkTable;

// Two ids with a space between them set both directions; with > only the first towards the second.
// Text after # is ignored.
TEST(Links, TableSyntax) {
  LinkTable t;
  auto refused = t.parse(
      "# line topology\n"
      "1 2 90\n"
      "2 3 95.5 drop=0.25\n"
      "1 3 off   # A and C cannot hear each other\n"
      "\n"
      "4>5 70\n"
      "6 > 7 off\n");
  EXPECT_TRUE(refused.empty());
  EXPECT_DOUBLE_EQ(t.between(1, 2).loss_db, 90.0);
  EXPECT_DOUBLE_EQ(t.between(2, 1).loss_db, 90.0);
  EXPECT_DOUBLE_EQ(t.between(3, 2).loss_db, 95.5);
  EXPECT_DOUBLE_EQ(t.between(3, 2).drop, 0.25);
  EXPECT_TRUE(t.between(3, 1).off);
  EXPECT_DOUBLE_EQ(t.between(4, 5).loss_db, 70.0);
  // Only 4 to 5 was listed, so the way back keeps the default.
  EXPECT_DOUBLE_EQ(t.between(5, 4).loss_db, LinkTable::kDefaultLossDb);
  EXPECT_TRUE(t.between(6, 7).off);
  EXPECT_FALSE(t.between(7, 6).off);
  // Pairs not listed.
  EXPECT_DOUBLE_EQ(t.between(1, 9).loss_db, 120.0);
  EXPECT_FALSE(t.between(1, 9).off);
  EXPECT_DOUBLE_EQ(t.between(-3, 1).loss_db, 120.0);
}

// Traced for 2 to 1: 90, then off, then 100 from the third line, which sets both directions again.
// The last line touches only 1 to 2.
TEST(Links, LaterLinesWinPerDirection) {
  LinkTable t;
  EXPECT_TRUE(t.parse("1 2 90\n2>1 off\n1 2 100\n1>2 110\n").empty());
  EXPECT_DOUBLE_EQ(t.between(1, 2).loss_db, 110.0);
  EXPECT_DOUBLE_EQ(t.between(2, 1).loss_db, 100.0);
  // A later loss also takes back an earlier off.
  EXPECT_FALSE(t.between(2, 1).off);
}

// A bad line doesn't end the parse; the good eighth line still counts.
TEST(Links, RefusedLinesAreNamedAndSkipped) {
  LinkTable t;
  auto refused = t.parse(
      "1 2\n"            // no loss
      "1 x 80\n"         // not an id
      "1 2 -3\n"         // a gain
      "1 2 80 drop=2\n"  // not a probability
      "1 2 80 fast\n"    // unknown option
      "5 5 80\n"         // a node and itself
      "1 2 nan\n"
      "3 4 85\n");
  // Lines are numbered from 1.
  EXPECT_EQ(refused, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7}));
  // Two of the refused lines begin with a valid "1 2 80". Nothing of them may stick, so the pair
  // still has the default.
  EXPECT_DOUBLE_EQ(t.between(1, 2).loss_db, 120.0);
  EXPECT_DOUBLE_EQ(t.between(3, 4).loss_db, 85.0);
}

// A default applies wherever it stands in the text: the pair listed before it keeps its 90 dB, and
// 4 to 3, of which only the other direction is listed, is off.
TEST(Links, ADefaultLineSetsEveryPairNotListed) {
  LinkTable t;
  EXPECT_TRUE(t.parse("1 2 90\ndefault off\n3>4 100 drop=0.5\n").empty());
  EXPECT_DOUBLE_EQ(t.between(1, 2).loss_db, 90.0);
  EXPECT_FALSE(t.between(2, 1).off);
  EXPECT_DOUBLE_EQ(t.between(3, 4).drop, 0.5);
  EXPECT_TRUE(t.between(4, 3).off);
  EXPECT_TRUE(t.between(1, 999).off);
  EXPECT_TRUE(t.between(-7, 1).off);

  // The last default wins; it takes the options of a pair line, and a bad
  // one is refused like any other line.
  EXPECT_EQ(t.parse("default off\ndefault 130 drop=0.1\ndefault\ndefault 80 fast\ndefault -1\n"),
            (std::vector<std::size_t>{3, 4, 5}));
  EXPECT_FALSE(t.between(5, 6).off);
  EXPECT_DOUBLE_EQ(t.between(5, 6).loss_db, 130.0);
  EXPECT_DOUBLE_EQ(t.between(5, 6).drop, 0.1);

  // A table read again starts from 120 dB.
  EXPECT_TRUE(t.parse("1 2 90\n").empty());
  EXPECT_FALSE(t.between(5, 6).off);
  EXPECT_DOUBLE_EQ(t.between(5, 6).loss_db, LinkTable::kDefaultLossDb);
}

// The grid the load benchmark writes for 1,000 nodes: only neighbours
// listed, every other pair out of reach.
TEST(Links, AThousandNodeGridFitsWhenOnlyNeighboursAreListed) {
  // 25 full rows of 40 give 975 links along rows and 960 between them: 1,935 pairs or 3,870
  // entries. Listing all 499,500 pairs would not fit in 65,536.
  constexpr int kNodes = 1'000;
  constexpr int kColumns = 40;
  std::ostringstream text;
  text << "default off\n";
  for (int i = 1; i <= kNodes; ++i) {
    // The last node of a row gets no link to the next number, which begins another row.
    if (i % kColumns != 0 && i + 1 <= kNodes) text << i << ' ' << i + 1 << " 90\n";
    if (i + kColumns <= kNodes) text << i << ' ' << i + kColumns << " 90\n";
  }
  LinkTable t;
  EXPECT_TRUE(t.parse(text.str()).empty());
  EXPECT_DOUBLE_EQ(t.between(999, 1'000).loss_db, 90.0);
  EXPECT_DOUBLE_EQ(t.between(1'000, 960).loss_db, 90.0);
  EXPECT_TRUE(t.between(40, 41).off);    // ends of two rows
  EXPECT_TRUE(t.between(499, 300).off);  // far apart
}

TEST(Links, AFullTableRefusesTheRestAndTheFileSaysSoOnce) {
  std::ostringstream lines;
  // A chain in which each line is a new pair and takes two entries, one per direction.
  for (int i = 1; i <= 40'000; ++i) lines << i << ' ' << i + 1 << " 90\n";
  lines << "nonsense\n";
  const std::string text = lines.str();
  LinkTable t;
  const auto refused = t.parse(text);
  // 32,768 pairs fill the table's 65,536 entries.
  ASSERT_EQ(refused.size(), 40'000u - 32'768u + 1u);
  EXPECT_EQ(refused.front(), 32'769u);
  EXPECT_EQ(t.size(), LinkTable::kMaxEntries);
  EXPECT_DOUBLE_EQ(t.between(32'768, 32'769).loss_db, 90.0);
  EXPECT_DOUBLE_EQ(t.between(32'769, 32'770).loss_db, LinkTable::kDefaultLossDb);

  auto dir = std::filesystem::temp_directory_path() / ("calvor-full-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "links").string();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // LinkFile reads it.
  std::ofstream(path) << text;
  calvor::LinkFile file(path);
  ::testing::internal::CaptureStderr();
  (void)file.current();
  (void)file.current();  // unchanged: not read again, nothing said
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::ostringstream want;
  want << "calvor: " << path << ": 7233 link line(s) ignored, the first at line 32769\n";
  EXPECT_EQ(said, want.str());
  std::filesystem::remove_all(dir);
}

// A station keeps its own pairs only, read a chunk at a time, and refuses
// the same lines as every other station of the ether.
TEST(Links, AStationsTableHoldsOnlyItsOwnPairs) {
  std::ostringstream lines;
  lines << "default off\n7 9 80\n3>7 85\n";
  for (int i = 1; i <= 40'000; ++i) lines << i << ' ' << i + 1 << " 9" << i % 10 << " drop=0.1\n";
  auto dir = std::filesystem::temp_directory_path() / ("calvor-own-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "links").string();
  std::ofstream(path) << lines.str();

  // The file is read inside current, so stderr is captured around that call.
  const auto load = [&](calvor::LinkFile& file) {
    ::testing::internal::CaptureStderr();
    (void)file.current();
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string said = "calvor: " + path + ": 7234 link line(s) ignored, the first at line 32770\n";
  calvor::LinkFile seven(path, 7);
  // The count is that of the full table, although this station keeps only a few entries of it.
  EXPECT_EQ(load(seven), said);
  const LinkTable& t = seven.current();
  // Two each for 7 with 9, 6 and 8, and one for 3>7.
  EXPECT_EQ(t.size(), 7u);
  // 3 is included though it is listed in one direction only; the ids come in ascending order.
  EXPECT_EQ(t.listed_with(7), (std::vector<std::int32_t>{3, 6, 8, 9}));
  // The loss is 9 followed by the last digit of i, so line i = 7 gives 97.
  EXPECT_DOUBLE_EQ(t.between(7, 8).loss_db, 97.0);
  EXPECT_DOUBLE_EQ(t.between(7, 6).drop, 0.1);
  EXPECT_DOUBLE_EQ(t.between(9, 7).loss_db, 80.0);
  EXPECT_DOUBLE_EQ(t.between(3, 7).loss_db, 85.0);
  EXPECT_TRUE(t.between(7, 3).off);
  EXPECT_TRUE(t.between(7, 10).off);

  // Its pairs came after the table was full: nothing kept, the same said.
  calvor::LinkFile late(path, 35'000);
  EXPECT_EQ(load(late), said);
  EXPECT_EQ(late.current().size(), 0u);
  EXPECT_TRUE(late.current().between(35'000, 35'001).off);
  std::filesystem::remove_all(dir);
}

// The answer depends on the arguments alone, so asking again gives the same one.
TEST(Links, DropDecisionsAreRepeatable) {
  int dropped = 0;
  for (std::uint32_t seq = 0; seq < 1000; ++seq) {
    bool d = calvor::drops(42, 1, 2, seq, 0.2);
    EXPECT_EQ(d, calvor::drops(42, 1, 2, seq, 0.2));
    dropped += d ? 1 : 0;
  }
  // At 0.2 about 200 of 1,000 are expected with a standard deviation near 13, so 120 to 280 leaves
  // six deviations on either side.
  EXPECT_GT(dropped, 120);
  EXPECT_LT(dropped, 280);
  EXPECT_FALSE(calvor::drops(42, 1, 2, 5, 0.0));
  EXPECT_TRUE(calvor::drops(42, 1, 2, 5, 1.0));
}

// The file appears, is replaced and goes away, and one LinkFile object must notice each step on
// its next current.
TEST(Links, FileIsReadAgainWhenItChanges) {
  auto dir = std::filesystem::temp_directory_path() / ("calvor-links-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "links";
  calvor::LinkFile file(path.string());
  EXPECT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 120.0);  // no file yet
  { std::ofstream(path) << "1 2 90\n"; }
  EXPECT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 90.0);
  {
    // Written elsewhere and renamed over it, as tools do.
    std::ofstream(dir / "links.new") << "1 2 off\n";
    // The rename puts a different file under the same path.
    std::filesystem::rename(dir / "links.new", path);
  }
  EXPECT_TRUE(file.current().between(1, 2).off);
  std::filesystem::remove(path);
  // With the file gone the table is back to its defaults; the old links don't linger.
  EXPECT_FALSE(file.current().between(1, 2).off);
  std::filesystem::remove_all(dir);
}

TEST(Links, AFileTooLargeForAnyTableIsNotReadAndSaysSo) {
  auto dir = std::filesystem::temp_directory_path() / ("calvor-large-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "links";
  calvor::LinkFile file(path.string());
  { std::ofstream(path) << "1 2 90\n"; }
  ASSERT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 90.0);

  // A table at the cap, padded with a comment line, is still read.
  const auto padded = [](const std::string& first, std::size_t size) {
    // Room is left for the # and the newline, so the text comes to exactly size bytes.
    std::string text = first + "#";
    text.append(size - text.size() - 1, 'x');
    return text + "\n";
  };
  const std::size_t cap = calvor::LinkFile::kMaxFileBytes;
  { std::ofstream(path, std::ios::binary) << padded("1 2 70\n", cap); }
  ::testing::internal::CaptureStderr();
  // The limit itself is still allowed; only a file above it is turned down.
  EXPECT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 70.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // One byte more and the links stay as they were, said once.
  { std::ofstream(path, std::ios::binary) << padded("1 2 off\n", cap + 1); }
  ::testing::internal::CaptureStderr();
  // The new file says off, but it was not read, so 70 dB from the last good one stays. The second
  // call must not repeat the message.
  EXPECT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 70.0);
  EXPECT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 70.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "calvor: " + path.string() + ": larger than the " + std::to_string(cap) +
                " bytes a link table can take; not read, the links stay as they were\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
