#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "links.hpp"

namespace {

using calvor::LinkTable;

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
  EXPECT_DOUBLE_EQ(t.between(5, 4).loss_db, LinkTable::kDefaultLossDb);
  EXPECT_TRUE(t.between(6, 7).off);
  EXPECT_FALSE(t.between(7, 6).off);
  // Pairs not listed.
  EXPECT_DOUBLE_EQ(t.between(1, 9).loss_db, 120.0);
  EXPECT_FALSE(t.between(1, 9).off);
  EXPECT_DOUBLE_EQ(t.between(-3, 1).loss_db, 120.0);
}

TEST(Links, LaterLinesWinPerDirection) {
  LinkTable t;
  EXPECT_TRUE(t.parse("1 2 90\n2>1 off\n1 2 100\n1>2 110\n").empty());
  EXPECT_DOUBLE_EQ(t.between(1, 2).loss_db, 110.0);
  EXPECT_DOUBLE_EQ(t.between(2, 1).loss_db, 100.0);
  EXPECT_FALSE(t.between(2, 1).off);
}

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
  EXPECT_EQ(refused, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_DOUBLE_EQ(t.between(1, 2).loss_db, 120.0);
  EXPECT_DOUBLE_EQ(t.between(3, 4).loss_db, 85.0);
}

TEST(Links, DropDecisionsAreRepeatable) {
  int dropped = 0;
  for (std::uint32_t seq = 0; seq < 1000; ++seq) {
    bool d = calvor::drops(42, 1, 2, seq, 0.2);
    EXPECT_EQ(d, calvor::drops(42, 1, 2, seq, 0.2));
    dropped += d ? 1 : 0;
  }
  EXPECT_GT(dropped, 120);
  EXPECT_LT(dropped, 280);
  EXPECT_FALSE(calvor::drops(42, 1, 2, 5, 0.0));
  EXPECT_TRUE(calvor::drops(42, 1, 2, 5, 1.0));
}

TEST(Links, FileIsReadAgainWhenItChanges) {
  auto dir = std::filesystem::temp_directory_path() / ("calvor-links-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "links";
  calvor::LinkFile file(path.string());
  EXPECT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 120.0);  // no file yet
  {
    std::ofstream(path) << "1 2 90\n";
  }
  EXPECT_DOUBLE_EQ(file.current().between(1, 2).loss_db, 90.0);
  {
    // Written elsewhere and renamed over it, as tools do.
    std::ofstream(dir / "links.new") << "1 2 off\n";
    std::filesystem::rename(dir / "links.new", path);
  }
  EXPECT_TRUE(file.current().between(1, 2).off);
  std::filesystem::remove(path);
  EXPECT_FALSE(file.current().between(1, 2).off);
  std::filesystem::remove_all(dir);
}

}  // namespace
