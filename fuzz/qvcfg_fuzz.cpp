// The tool's commands against a board whose every reply comes from the
// input: the reply deframer and each command's record decoders and
// printers. Requests past the end of the input are refused, so a command
// never waits on its timeout.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "orvane_hdlc/kiss.hpp"
#include "orvane_hostlink/link.hpp"
#include "orvane_hostlink/port.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/commands.hpp"
#include "qvcfg/iface_settings.hpp"
#include "qvcfg/lists.hpp"
#include "qvcfg/network.hpp"
#include "qvcfg/survey.hpp"

namespace {

using namespace orvane_hostlink;
namespace tp = orvane_tarvik_proto;

class ReplyPort final : public Port {
 public:
  explicit ReplyPort(orvane_fuzz::Input& in) : in_(in) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pending_.empty()) return IoError{IoKind::TimedOut, "nothing yet"};
    std::size_t n = 0;
    while (n < buf.size() && !pending_.empty()) {
      buf[n++] = pending_.front();
      pending_.pop_front();
    }
    return n;
  }
  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    for (const Frame& f : requests_.push(data)) {
      // A wrapped request is answered by the inner command.
      answer(f.cmd == tp::CMD_IFACE_WRAP && f.data.size() >= 2 ? f.data[1] : f.cmd);
    }
    return data.size();
  }
  IoStatus flush() override { return {}; }
  std::optional<std::string> name() const override { return "fuzz"; }
  IoResult<std::uint32_t> baud_rate() const override { return 115200u; }
  IoResult<DataBits> data_bits() const override { return DataBits::Eight; }
  IoResult<FlowControl> flow_control() const override { return FlowControl::None; }
  IoResult<Parity> parity() const override { return Parity::None; }
  IoResult<StopBits> stop_bits() const override { return StopBits::One; }
  std::chrono::nanoseconds timeout() const override { return std::chrono::milliseconds(1); }
  IoStatus set_baud_rate(std::uint32_t) override { return {}; }
  IoStatus set_data_bits(DataBits) override { return {}; }
  IoStatus set_flow_control(FlowControl) override { return {}; }
  IoStatus set_parity(Parity) override { return {}; }
  IoStatus set_stop_bits(StopBits) override { return {}; }
  IoStatus set_timeout(std::chrono::nanoseconds) override { return {}; }
  IoStatus write_request_to_send(bool) override { return {}; }
  IoStatus write_data_terminal_ready(bool) override { return {}; }
  IoResult<bool> read_clear_to_send() override { return true; }
  IoResult<bool> read_data_set_ready() override { return true; }
  IoResult<bool> read_ring_indicator() override { return false; }
  IoResult<bool> read_carrier_detect() override { return true; }
  IoResult<std::uint32_t> bytes_to_read() override { return static_cast<std::uint32_t>(pending_.size()); }
  IoResult<std::uint32_t> bytes_to_write() override { return 0u; }
  IoStatus clear(ClearBuffer) override { return {}; }
  IoResult<std::unique_ptr<Port>> try_clone() const override { return IoError{IoKind::Other, "no clone"}; }
  IoStatus set_break() override { return {}; }
  IoStatus clear_break() override { return {}; }

 private:
  // The next reply: a control byte (bit 0: refuse instead, bit 1: another
  // frame follows first), then its data. Once the input is used up every
  // request is refused.
  void answer(std::uint8_t cmd) {
    for (int extra = 0; extra < 4; ++extra) {
      if (in_.empty() || ++answered_ > 64) {
        frame(tp::CMD_REFUSED, std::vector<std::uint8_t>{0x01});
        return;
      }
      const std::uint8_t ctl = in_.byte();
      const auto data = in_.chunk(ctl & 0x04);
      if (ctl & 0x01) {
        frame(tp::CMD_REFUSED, std::vector<std::uint8_t>(data.begin(), data.end()));
        return;
      }
      frame((ctl & 0x02) ? static_cast<std::uint8_t>(ctl >> 3) : cmd,
            std::vector<std::uint8_t>(data.begin(), data.end()));
      if (!(ctl & 0x02)) return;
    }
    frame(tp::CMD_REFUSED, std::vector<std::uint8_t>{0x01});
  }
  void frame(std::uint8_t cmd, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(orvane_hdlc::max_encoded_len(data.size()));
    auto n = orvane_hdlc::encode_frame_raw(cmd, data, out);
    if (!n.ok()) return;
    pending_.insert(pending_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }

  orvane_fuzz::Input& in_;
  Deframer requests_;
  std::deque<std::uint8_t> pending_;
  int answered_ = 0;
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
  const std::uint8_t which = in.byte();
  ReplyPort port(in);
  const std::vector<std::string> none;
  const std::vector<std::string> list{"list"};
  switch (which % 14) {
    case 0: (void)qvcfg::status_on(port); break;
    case 1: (void)qvcfg::stats_on(port, 0); break;
    case 2: (void)qvcfg::detect_on(port); break;
    case 3: (void)qvcfg::addr_on(port); break;
    case 4: (void)qvcfg::ifaces_on(port); break;
    case 5: (void)qvcfg::get_on(port, std::nullopt); break;
    case 6: (void)qvcfg::heard_on(port, "fuzz", none); break;
    case 7: (void)qvcfg::paths_on(port, "fuzz", none); break;
    case 8: (void)qvcfg::duty_on(port, "fuzz", 0, none); break;
    case 9: (void)qvcfg::time_on(port, none); break;
    case 10: (void)qvcfg::pages_on(port, list); break;
    case 11: (void)qvcfg::auth_on(port, list); break;
    case 12: (void)qvcfg::relay_on(port, none); break;
    default: (void)qvcfg::print_wifi_sta(port); break;
  }
  return 0;
}
