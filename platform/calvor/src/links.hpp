#pragma once

// Who hears whom on an ether: lines "A B loss_db", "A B off", "A>B loss_db"
// (one direction only), each optionally followed by "drop=P" (0..1), the
// seeded chance that a frame on that link is lost. "default loss_db" or
// "default off" (with the same options) sets the link of every pair not
// listed, 120 dB when no such line is given, so a large topology lists only
// the pairs in reach. Later lines win. '#' starts a comment.

#include <cstdint>
#include <map>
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

  // Replaces the table; answers the 1-based numbers of the lines refused.
  std::vector<std::size_t> parse(std::string_view text);
  Link between(std::int32_t from, std::int32_t to) const;
  std::size_t size() const { return links_.size(); }
  const Link& unlisted() const { return default_; }

 private:
  std::map<std::pair<std::int32_t, std::int32_t>, Link> links_;
  Link default_;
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
  // Stats the file and reloads it when it changed; a missing file is an
  // empty table, one too large leaves the table as it was.
  const LinkTable& current();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  LinkTable table_;
  bool seen_ = false;
  bool present_ = false;
  bool not_file_ = false;  // the path names something other than a file
  std::uint64_t ino_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace calvor
