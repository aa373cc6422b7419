#include "qvcfg/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qvcfg {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Failure system_error(int err) { return Failure{std::strerror(err)}; }

std::string_view what_instead(mode_t mode) {
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file";
}

}  // namespace

Res<FileBytes> read_named_file(const std::string& path, std::size_t cap) {
  // Without O_NONBLOCK opening a fifo would wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file ({})", what_instead(st.st_mode));

  FileBytes file;
  file.size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  file.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, cap)));
  std::size_t got = 0;
  for (;;) {
    if (got == file.bytes.size()) {
      // Cut at the cap: the size is what fstat saw, or more if it grew.
      if (got >= cap) {
        file.size = std::max<std::uint64_t>(file.size, got);
        return file;
      }
      file.bytes.resize(std::min<std::size_t>(cap, got + 4096));
    }
    const ssize_t n = ::read(fd.get(), file.bytes.data() + got, file.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Read to its end: the size is what was there.
  file.bytes.resize(got);
  file.size = got;
  return file;
}

}  // namespace qvcfg
