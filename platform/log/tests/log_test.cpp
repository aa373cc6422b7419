/*
 * Tests level filtering through a logger that stores its records, and through an argument type
 * that counts its own formatting. Logger and level are process-wide, so the tests that change them
 * put them back before they end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_log/log.hpp"

namespace {

struct Capture : orvane_log::Logger {
  std::vector<std::pair<orvane_log::Level, std::string>> lines;
  void log(orvane_log::Level level, std::string_view message) override {
    // The message view is valid only during the call, hence the copy.
    lines.emplace_back(level, std::string(message));
  }
};

struct Counted {
  // A pointer, because the formatter sees the object as const and still has to count.
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

TEST(Log, RecordsAtOrBelowTheMaximumLevelReachTheLogger) {
  Capture cap;
  orvane_log::set_logger(&cap);
  orvane_log::set_max_level(orvane_log::Level::Info);
  orvane_log::info("[boot] node {} up", 7);
  orvane_log::warn("[kv] {}", "bad");
  orvane_log::debug("hidden {}", 1);
  // Uninstalled before the assertion, which may return early and destroy cap while it is still
  // installed.
  orvane_log::set_logger(nullptr);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0].first, orvane_log::Level::Info);
  EXPECT_EQ(cap.lines[0].second, "[boot] node 7 up");
  EXPECT_EQ(cap.lines[1].second, "[kv] bad");
}

TEST(Log, DisabledLevelsAreNotFormatted) {
  Capture cap;
  orvane_log::set_logger(&cap);
  orvane_log::set_max_level(orvane_log::Level::Warn);
  int formatted = 0;
  // The argument is still built; only its formatting is skipped, as Info (3) lies above Warn (2).
  orvane_log::info("{}", Counted{&formatted});
  orvane_log::set_max_level(orvane_log::Level::Info);
  orvane_log::set_logger(nullptr);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(cap.lines.empty());
}

TEST(Log, LevelNamesAndLetters) {
  using orvane_log::Level;
  const std::pair<Level, std::pair<std::string_view, char>> cases[] = {
      {Level::Error, {"ERROR", 'E'}}, {Level::Warn, {"WARN", 'W'}},   {Level::Info, {"INFO", 'I'}},
      {Level::Debug, {"DEBUG", 'D'}}, {Level::Trace, {"TRACE", 'T'}},
  };
  for (const auto& [level, want] : cases) {
    EXPECT_EQ(orvane_log::level_name(level), want.first);
    EXPECT_EQ(orvane_log::level_letter(level), want.second);
  }
}
