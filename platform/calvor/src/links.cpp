#include "links.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "log.hpp"

namespace calvor {

namespace {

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
  errno = 0;
  double v = std::strtod(buf, &end);
  if (errno != 0 || end != buf + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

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

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::vector<std::size_t> LinkTable::parse(std::string_view text) {
  links_.clear();
  default_ = Link{};
  std::vector<std::size_t> refused;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto t = tokens(line);
    if (t.empty()) continue;

    std::int32_t a = 0;
    std::int32_t b = 0;
    bool one_way = false;
    bool unlisted = false;
    std::size_t at = 0;
    if (t[0] == "default") {
      unlisted = true;
      at = 1;
    } else if (t.size() >= 3 && t[1] == ">") {
      one_way = true;
      if (!parse_id(t[0], a) || !parse_id(t[2], b)) {
        refused.push_back(number);
        continue;
      }
      at = 3;
    } else if (t.size() >= 2 && parse_id(t[0], a) && parse_id(t[1], b)) {
      at = 2;
    } else {
      refused.push_back(number);
      continue;
    }
    if (at >= t.size()) {
      refused.push_back(number);
      continue;
    }
    Link link;
    if (t[at] == "off") {
      link.off = true;
    } else if (!parse_number(t[at], link.loss_db) || link.loss_db < 0.0) {
      refused.push_back(number);
      continue;
    }
    bool good = true;
    for (std::size_t i = at + 1; i < t.size(); ++i) {
      std::string_view opt = t[i];
      if (opt.substr(0, 5) == "drop=" && parse_number(opt.substr(5), link.drop) && link.drop >= 0.0 &&
          link.drop <= 1.0) {
        continue;
      }
      good = false;
    }
    if (good && unlisted) {
      default_ = link;
      continue;
    }
    if (!good || a == b || links_.size() + 2 > kMaxEntries) {
      refused.push_back(number);
      continue;
    }
    links_[{a, b}] = link;
    if (!one_way) links_[{b, a}] = link;
  }
  return refused;
}

Link LinkTable::between(std::int32_t from, std::int32_t to) const {
  auto it = links_.find({from, to});
  return it == links_.end() ? default_ : it->second;
}

bool drops(std::uint64_t seed, std::int32_t from, std::int32_t to, std::uint32_t seq, double p) {
  if (p <= 0.0) return false;
  if (p >= 1.0) return true;
  std::uint64_t pair =
      (std::uint64_t{static_cast<std::uint32_t>(from)} << 32) | static_cast<std::uint32_t>(to);
  std::uint64_t h = mix(mix(seed ^ mix(pair)) ^ seq);
  double u = static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
  return u < p;
}

const LinkTable& LinkFile::current() {
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  const bool present = exists && S_ISREG(st.st_mode);
  // A directory or a FIFO there is no table: said once, then taken as none.
  if (exists && !present && !not_file_) {
    log_warn("%s: not a regular file; no links are read from it", path_.c_str());
  }
  not_file_ = exists && !present;
  std::int64_t mtime = present ? std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec : 0;
  if (seen_ && present == present_ &&
      (!present || (st.st_ino == ino_ && mtime == mtime_ns_ && st.st_size == size_))) {
    return table_;
  }
  seen_ = true;
  present_ = present;
  ino_ = present ? st.st_ino : 0;
  mtime_ns_ = mtime;
  size_ = present ? st.st_size : 0;
  if (!present) {
    table_.parse("");
    return table_;
  }
  // Read to one byte past the cap at most, as the file may grow after the stat.
  std::string text;
  if (static_cast<std::uint64_t>(st.st_size) <= kMaxFileBytes) {
    // Whatever replaced the file since the stat must not hold the station up.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat fst {};
    if (fd < 0 || ::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      if (fd >= 0) ::close(fd);
      seen_ = false;
      return table_;
    }
    std::vector<char> chunk(64 * 1024);
    while (text.size() <= kMaxFileBytes) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes || text.size() > kMaxFileBytes) {
    std::fprintf(stderr,
                 "calvor: %s: larger than the %zu bytes a link table can take; not read, the links stay as "
                 "they were\n",
                 path_.c_str(), kMaxFileBytes);
    return table_;
  }
  // Said once per load: a table of thousands of lines must not flood the log.
  const auto refused = table_.parse(text);
  if (!refused.empty()) {
    std::fprintf(stderr, "calvor: %s: %zu link line(s) ignored, the first at line %zu\n", path_.c_str(),
                 refused.size(), refused.front());
  }
  return table_;
}

}  // namespace calvor
