// The tool's commands against a board whose every reply comes from the
// input: the reply deframer and each command's record decoders and
// printers, and the frames a node pushes while the tool follows a message,
// a chat or a page fetch. Whatever reaches the user's terminal, results,
// notes and the failure the dispatcher would print, must be UTF-8 without
// controls that could drive it: much of it is other nodes' text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_input.hpp"
#include "orvane_core/utf8.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg_commands.hpp"

namespace {

// Line feeds and tabs are the only controls the tool itself writes.
void check_terminal_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = orvane_core::decode_utf8(text.substr(i));
    if (!c.ok()) std::abort();
    const char32_t cp = c.cp;
    if ((cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) std::abort();
    i += c.len;
  }
}

// Both of the tool's streams, into memory for the check.
class Captured {
 public:
  Captured() {
    out_file_ = ::open_memstream(&out_, &out_len_);
    err_file_ = ::open_memstream(&err_, &err_len_);
    if (out_file_ == nullptr || err_file_ == nullptr) std::abort();
    qvcfg::console() = qvcfg::Console{out_file_, err_file_};
  }
  ~Captured() {
    qvcfg::console() = qvcfg::Console{};
    std::fclose(out_file_);
    std::fclose(err_file_);
    check_terminal_text(std::string_view(out_, out_len_));
    check_terminal_text(std::string_view(err_, err_len_));
    std::free(out_);
    std::free(err_);
  }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

 private:
  char* out_ = nullptr;
  char* err_ = nullptr;
  std::size_t out_len_ = 0;
  std::size_t err_len_ = 0;
  std::FILE* out_file_ = nullptr;
  std::FILE* err_file_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    return true;
  }();
  (void)quiet;
  orvane_fuzz::Input in(data, size);
  Captured terminal;
  const qvcfg::Done result = orvane_fuzz::tool_commands::run(in);
  if (!result.ok()) check_terminal_text(result.error().message);
  return 0;
}
