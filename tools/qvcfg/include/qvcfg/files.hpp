#pragma once

// Files named on the command line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

struct FileBytes {
  Bytes bytes;             // at most the cap asked for
  std::uint64_t size = 0;  // the whole file's, at least bytes.size()
};

// Reads a regular file, at most cap bytes of it. Anything else (a directory,
// a fifo, a device) is refused without waiting on it. The error is the text
// that follows the file's name in a message: the system's own, or what the
// path is instead of a file.
Res<FileBytes> read_named_file(const std::string& path, std::size_t cap);

}  // namespace qvcfg
