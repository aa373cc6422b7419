/*
 * Keeps the directed links between stations and follows the file that lists them.
 * LinkFile::current stats the path and calls load when the file looks changed; load feeds the
 * lines in order to take_line on a fresh table, which replaces the old one at the end. between
 * then answers for a pair, falling back to the default link. drops turns a link's drop chance into
 * a verdict that depends on its arguments alone.
 */
#include "links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "log.hpp"

namespace calvor {

namespace {

// from_chars takes no plus sign, so one is removed first. The whole token must be a number; for
// "5x" the answer is false although out already holds 5, so callers must not use out after a
// refusal.
bool parse_id(std::string_view s, std::int32_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parse_number(std::string_view s, double& out) {
  // from_chars for doubles is not in every libstdc++ this builds with; strtod
  // on a bounded copy is.
  if (s.empty() || s.size() > 32) return false;
  char buf[40];
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  char* end = nullptr;
  // strtod reports a value out of range through errno and does not reset it on success, so it is
  // cleared first. "inf" and "nan" do parse and are refused by isfinite.
  errno = 0;
  double v = std::strtod(buf, &end);
  if (errno != 0 || end != buf + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// '>' is a token of its own even without blanks around it: "1>2 90" gives "1", ">", "2", "90". The
// views point into line, which must outlive them.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '>') {
      out.push_back(line.substr(i, 1));
      ++i;
    } else {
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '>') ++j;
      out.push_back(line.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// A SplitMix64 step: inputs that differ in a few bits, such as consecutive sequence numbers, come
// out unrelated.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<std::size_t> LinkTable::parse(std::string_view text) {
  clear();
  std::vector<std::size_t> refused;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!take_line(line)) refused.push_back(number);
  }
  return refused;
}

// station_ is left alone, so a table made for one station stays one when it is filled again.
void LinkTable::clear() {
  links_.clear();
  default_ = Link{};
  listed_ = 0;
}

bool LinkTable::take_line(std::string_view line) {
  if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  auto t = tokens(line);
  // Blank lines and lines with only a comment are accepted, not refused.
  if (t.empty()) return true;

  std::int32_t a = 0;
  std::int32_t b = 0;
  bool one_way = false;
  bool unlisted = false;
  // Index of the token that holds the loss or "off", set by the form of the line.
  std::size_t at = 0;
  if (t[0] == "default") {
    unlisted = true;
    at = 1;
  } else if (t.size() >= 3 && t[1] == ">") {
    one_way = true;
    if (!parse_id(t[0], a) || !parse_id(t[2], b)) return false;
    at = 3;
  } else if (t.size() >= 2 && parse_id(t[0], a) && parse_id(t[1], b)) {
    at = 2;
  } else {
    return false;
  }
  if (at >= t.size()) return false;
  Link link;
  if (t[at] == "off") {
    link.off = true;
  } else if (!parse_number(t[at], link.loss_db) || link.loss_db < 0.0) {
    return false;
  }
  for (std::size_t i = at + 1; i < t.size(); ++i) {
    std::string_view opt = t[i];
    // The prefix test comes first, so substr(5) is reached only when the token has at least five
    // characters.
    if (opt.substr(0, 5) != "drop=" || !parse_number(opt.substr(5), link.drop) || link.drop < 0.0 ||
        link.drop > 1.0) {
      return false;
    }
  }
  if (unlisted) {
    default_ = link;
    return true;
  }
  // Room for two directions is asked even of a one-way line, so the last line taken is one that
  // starts with at most 65534 counted. A pair given again counts again, so listed_ can exceed the
  // size of the map.
  if (a == b || listed_ + 2 > kMaxEntries) return false;
  listed_ += one_way ? 1 : 2;
  // Comes after the count and the checks, so a line about other stations is still checked and
  // counted before it is left out.
  if (station_ && a != *station_ && b != *station_) return true;
  links_[{a, b}] = link;
  if (!one_way) links_[{b, a}] = link;
  return true;
}

std::vector<std::int32_t> LinkTable::listed_with(std::int32_t station) const {
  std::vector<std::int32_t> out;
  for (const auto& [pair, link] : links_) {
    if (pair.first == station) out.push_back(pair.second);
    if (pair.second == station) out.push_back(pair.first);
  }
  // A pair listed both ways yields its peer twice; sorting brings the two together for unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A pair listed in one direction only gets the default link in the other.
Link LinkTable::between(std::int32_t from, std::int32_t to) const {
  auto it = links_.find({from, to});
  return it == links_.end() ? default_ : it->second;
}

bool drops(std::uint64_t seed, std::int32_t from, std::int32_t to, std::uint32_t seq, double p) {
  if (p <= 0.0) return false;
  if (p >= 1.0) return true;
  // The sender fills the upper half, so A to B and B to A draw separately. The casts to 32 bits
  // keep a negative receiver id from spreading its sign over the sender.
  std::uint64_t pair =
      (std::uint64_t{static_cast<std::uint32_t>(from)} << 32) | static_cast<std::uint32_t>(to);
  std::uint64_t h = mix(mix(seed ^ mix(pair)) ^ seq);
  // The top 53 bits fit a double exactly, and scaling by 2^-53 puts u in [0, 1).
  double u = static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
  return u < p;
}

const LinkTable& LinkFile::current() {
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  const bool present = exists && S_ISREG(st.st_mode);
  // A directory or a FIFO there is no table: said once, then taken as none.
  if (exists && !present && !not_file_) {
    if (setting_ != nullptr) {
      log_warn("%s=%s: not a regular file; no links are read from it", setting_, path_.c_str());
    } else {
      log_warn("%s: not a regular file; no links are read from it", path_.c_str());
    }
  }
  // Cleared once the path is a file or gone, so the warning comes again if it later turns into
  // something else.
  not_file_ = exists && !present;
  std::int64_t mtime = present ? std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
  // Inode, time and size together tell a file replaced by another from one written in place.
  if (seen_ && present == present_ &&
      (!present || (st.st_ino == ino_ && mtime == mtime_ns_ && st.st_size == size_))) {
    return table_;
  }
  // The stamp is stored before loading, so a file that is too large is reported once and not tried
  // again until it changes.
  seen_ = true;
  present_ = present;
  ino_ = present ? st.st_ino : 0;
  mtime_ns_ = mtime;
  size_ = present ? st.st_size : 0;
  ++generation_;
  if (!present) {
    table_.clear();
    return table_;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes || !load()) {
    std::fprintf(stderr,
                 "calvor: %s: larger than the %zu bytes a link table can take; not read, the links stay as "
                 "they were\n",
                 path_.c_str(), kMaxFileBytes);
  }
  return table_;
}

// Read a chunk at a time, to one byte past the cap at most, as the file may
// grow after the stat; the table changes only when the whole file fitted.
bool LinkFile::load() {
  // Not blocking: what is there now may be no regular file.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    // The file went away or changed its kind after the stat. That counts as an empty table, and
    // true keeps the caller from reporting a size problem.
    table_.clear();
    return true;
  }
  // Copied for its station_, which clear keeps; the links start empty.
  LinkTable fresh = table_;
  fresh.clear();
  std::vector<std::size_t> refused;
  std::size_t number = 0;
  std::size_t total = 0;
  // The start of a line cut off at the end of a chunk: "1 2 9" waits here until "0\n" arrives and
  // completes "1 2 90".
  std::string carry;
  std::vector<char> chunk(64 * 1024);
  bool fits = true;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxFileBytes) {
      fits = false;
      break;
    }
    std::string_view part(chunk.data(), static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = part.find('\n')) != std::string_view::npos; part.remove_prefix(nl + 1)) {
      ++number;
      bool ok;
      if (carry.empty()) {
        ok = fresh.take_line(part.substr(0, nl));
      } else {
        carry.append(part.substr(0, nl));
        ok = fresh.take_line(carry);
        carry.clear();
      }
      if (!ok) refused.push_back(number);
    }
    carry.append(part);
  }
  ::close(fd);
  if (!fits) return false;
  // The last line may lack its newline; number counted only finished lines, hence the 1.
  if (!carry.empty() && !fresh.take_line(carry)) refused.push_back(number + 1);
  table_ = std::move(fresh);
  // Said once per load: a table of thousands of lines must not flood the log.
  if (!refused.empty()) {
    std::fprintf(stderr, "calvor: %s: %zu link line(s) ignored, the first at line %zu\n", path_.c_str(),
                 refused.size(), refused.front());
  }
  return true;
}

}  // namespace calvor
