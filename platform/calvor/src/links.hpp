#pragma once

// Who hears whom on an ether: lines "A B loss_db", "A B off", "A>B loss_db"
// (one direction only), each optionally followed by "drop=P" (0..1), the
// seeded chance that a frame on that link is lost. "default loss_db" or
// "default off" (with the same options) sets the link of every pair not
// listed, 120 dB when no such line is given, so a large topology lists only
// the pairs in reach. Later lines win. '#' starts a comment.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calvor {

struct Link {
  bool off = false;
  double loss_db = 120.0;
  double drop = 0.0;
};

class LinkTable {
 public:
  static constexpr double kDefaultLossDb = 120.0;
  static constexpr std::size_t kMaxEntries = 65'536;

  LinkTable() = default;
  // A table for one station keeps only the pairs it is an end of, so that
  // its size follows the stations in its reach, not those on the ether;
  // it answers only for those pairs.
  explicit LinkTable(std::int32_t station) : station_(station) {}

  // Replaces the table; answers the 1-based numbers of the lines refused.
  std::vector<std::size_t> parse(std::string_view text);
  // The same a line at a time: clear, then every line in order.
  void clear();
  bool take_line(std::string_view line);

  Link between(std::int32_t from, std::int32_t to) const;
  std::size_t size() const { return links_.size(); }
  const Link& unlisted() const { return default_; }
  // The stations listed with this one at an end, each once, ascending.
  std::vector<std::int32_t> listed_with(std::int32_t station) const;

 private:
  std::map<std::pair<std::int32_t, std::int32_t>, Link> links_;
  Link default_;
  std::optional<std::int32_t> station_;
  // Directed pairs the lines gave, kept or not: every station of an ether
  // refuses the same lines, whichever pairs it keeps.
  std::size_t listed_ = 0;
};

// Whether the frame seq from sender to receiver is lost, seeded and repeatable.
bool drops(std::uint64_t seed, std::int32_t from, std::int32_t to, std::uint32_t seq, double p);

// A link table backed by a file, read again whenever the file changes.
class LinkFile {
 public:
  // A full table written one pair to a line, with room on each line for
  // the longest ids, loss, drop option and a comment: a file past this is
  // no link table, and is not read.
  static constexpr std::size_t kMaxLineBytes = 128;
  static constexpr std::size_t kMaxFileBytes = LinkTable::kMaxEntries * kMaxLineBytes;

  explicit LinkFile(std::string path) : path_(std::move(path)) {}
  // Keeps only the pairs the station is an end of.
  LinkFile(std::string path, std::int32_t station) : path_(std::move(path)), table_(station) {}
  // A path a setting names: what is said of it names the setting too.
  LinkFile(std::string path, std::int32_t station, const char* setting)
      : path_(std::move(path)), setting_(setting), table_(station) {}
  // Stats the file and reloads it when it changed; a missing file is an
  // empty table, one too large leaves the table as it was.
  const LinkTable& current();
  const std::string& path() const { return path_; }
  // Counts the loads: a new number means the table may have changed.
  std::uint64_t generation() const { return generation_; }

 private:
  bool load();

  std::string path_;
  const char* setting_ = nullptr;
  LinkTable table_;
  std::uint64_t generation_ = 0;
  bool seen_ = false;
  bool present_ = false;
  bool not_file_ = false;  // the path names something other than a file
  std::uint64_t ino_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace calvor
