/*
 * Opens the connection to a node and finds the serial ports of a Linux host. open_port takes a
 * Unix socket or a serial device, greets the node once and hands the port to the caller, adding
 * advice to common open errors. available_ports walks the tty devices known to udev and keeps
 * those with real hardware behind them, and port_line turns one result into a line of text.
 */
#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "orvane_hostlink/link.hpp"
#include "orvane_hostlink/socket_port.hpp"
#include "orvane_tarvik_proto/commands.hpp"
#include "qvcfg/ports.hpp"
#include "qvcfg/text.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

namespace proto = orvane_tarvik_proto;

namespace {

std::string open_failure(std::string_view path, const std::string& error) {
  std::string msg = fmt::format("failed to open {}: {}", path, error);
  std::string lower = error;
  // Matching is done on a lowercase copy, so the message keeps the error's own spelling. The cast
  // to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("permission denied") != std::string::npos) {
    msg +=
        "\nYour user may not open serial ports. Add it to the `dialout` group:\n"
        "  sudo usermod -aG dialout $USER\n"
        "Then log OUT and back in - group membership only applies to a new login.\n"
        "For this shell only:  newgrp dialout";
  } else if (lower.find("busy") != std::string::npos || lower.find("in use") != std::string::npos ||
             lower.find("access is denied") != std::string::npos) {
    msg += "\nAnother process holds the port: a daemon, a monitor, or a second qvcfg.";
  }
  return msg;
}

// Boards reset or re-enumerate when their port opens; give them a moment
// before the first request.
constexpr std::chrono::milliseconds kSettle{200};

}  // namespace

std::uint64_t serial_baud() { return env_u64("QVCFG_BAUD").value_or(kDefaultBaud); }

Res<std::unique_ptr<Port>> open_port(std::string_view path) {
  const std::uint64_t baud = serial_baud();
  const std::string p(path);
  std::unique_ptr<Port> port;
  struct stat st {};
  // The file type decides the transport. A path that cannot be examined is treated as serial, so
  // the error comes from the serial open. The baud setting does not matter for a socket.
  const bool socket = ::stat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  if (socket) {
    auto s = orvane_hostlink::SocketPort::connect(path, kReadTimeout);
    if (!s) return fail("failed to open {}: {}", path, s.error().text);
    port = std::move(*s);
  } else {
    // The default is a speed every port takes, so another is the setting's.
    if (!baud_supported(baud)) {
      return fail("failed to open {}: QVCFG_BAUD={}: unsupported baud rate", path, baud);
    }
    auto s = SerialPort::open(p, baud, kReadTimeout);
    if (!s) return Failure{open_failure(path, s.error().text)};
    port = std::move(*s);
    std::this_thread::sleep_for(kSettle);
  }
  // The greeting wakes a board that waits for its host; its answer does not matter.
  orvane_hostlink::Link link(*port);
  const std::uint8_t hello[] = {proto::DETECT_HANDSHAKE};
  const auto greeted = link.request(proto::CMD_DETECT, hello, proto::CMD_DETECT, reply_timeout_ms());
  // A node's door serves one host at a time and closes on any other at once.
  if (socket && !greeted && greeted.error().kind == orvane_hostlink::Error::Kind::Io &&
      greeted.error().io.text == orvane_hostlink::kPeerClosed) {
    // The word "busy" in this text makes open_failure add its hint about another process.
    return Failure{open_failure(path, "the node's door is busy with another host")};
  }
  return port;
}

namespace {

struct Udev {
  // Member order matters: the enumerator is built from the context, and the destructor releases
  // them in reverse.
  udev* u = udev_new();
  udev_enumerate* e = u ? udev_enumerate_new(u) : nullptr;
  ~Udev() {
    if (e) udev_enumerate_unref(e);
    if (u) udev_unref(u);
  }
};

// The whole string must be hexadecimal and fit 16 bits: "10c4" gives 4292, while null, an empty
// string, "0x10c4" and "12345" give nothing.
std::optional<std::uint16_t> hex16(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::uint16_t v = 0;
  const char* end = s + std::strlen(s);
  auto r = std::from_chars(s, end, v, 16);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return v;
}

// The 8250 driver registers a tty for every possible legacy port; only those
// with a UART behind them are ports.
bool real_8250(const char* node) {
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the tty from
  // becoming the controlling terminal. A node that cannot be opened is left out of the list.
  const int fd = ::open(node, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct s{};
  const bool ok = ::ioctl(fd, TIOCGSERIAL, &s) == 0 && s.type != PORT_UNKNOWN;
  ::close(fd);
  return ok;
}

std::optional<std::string> usb_product(udev_device* tty, udev_device* usb) {
  // The hardware database name is preferred over the model name, and the device's own product
  // string is the last resort.
  for (const char* key : {"ID_MODEL_FROM_DATABASE", "ID_MODEL"}) {
    if (const char* v = udev_device_get_property_value(tty, key)) return lossy_utf8(std::string_view(v));
  }
  if (const char* v = udev_device_get_sysattr_value(usb, "product")) return lossy_utf8(std::string_view(v));
  return std::nullopt;
}

}  // namespace

orvane_core::Result<std::vector<SerialPortInfo>, std::string> available_ports() {
  Udev udev;
  if (udev.u == nullptr || udev.e == nullptr) return std::string("could not reach udev");
  int rc = udev_enumerate_add_match_subsystem(udev.e, "tty");
  if (rc >= 0) rc = udev_enumerate_scan_devices(udev.e);
  if (rc < 0) return std::string(std::strerror(-rc));

  std::vector<SerialPortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(udev.e)) {
    udev_device* dev = udev_device_new_from_syspath(udev.u, udev_list_entry_get_name(entry));
    if (dev == nullptr) continue;
    const char* node = udev_device_get_devnode(dev);
    // The parent is borrowed from dev and must not be released. The node and driver strings also
    // belong to udev objects, so they are used or copied before the unref below.
    udev_device* parent = udev_device_get_parent(dev);
    const char* driver = parent ? udev_device_get_driver(parent) : nullptr;
    // A tty whose parent has no driver, such as a virtual console, is skipped. The driver name is
    // tested first so that only 8250 ports are opened; opening others could reset the board behind
    // them.
    if (node != nullptr && driver != nullptr && (std::strcmp(driver, "serial8250") != 0 || real_8250(node))) {
      SerialPortInfo info;
      info.name = node;
      // USB is tested before PCI because a USB host controller often sits on the PCI bus, so a USB
      // adapter can have a PCI ancestor as well.
      if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
        info.type = SerialPortInfo::Type::Usb;
        info.vid = hex16(udev_device_get_sysattr_value(usb, "idVendor")).value_or(0);
        info.pid = hex16(udev_device_get_sysattr_value(usb, "idProduct")).value_or(0);
        info.product = usb_product(dev, usb);
      } else if (udev_device_get_parent_with_subsystem_devtype(dev, "pci", nullptr)) {
        info.type = SerialPortInfo::Type::Pci;
      } else if (info.name.starts_with("/dev/rfcomm")) {
        info.type = SerialPortInfo::Type::Bluetooth;
      }
      ports.push_back(std::move(info));
    }
    udev_device_unref(dev);
  }
  return ports;
}

std::string port_line(const SerialPortInfo& p) {
  switch (p.type) {
    case SerialPortInfo::Type::Usb:
      // The product name can come from the device itself, so it passes through terminal_safe
      // before it is printed.
      return fmt::format("{:<16} USB VID:{:04x} PID:{:04x} {}", p.name, p.vid, p.pid,
                         terminal_safe(p.product.value_or("")));
    case SerialPortInfo::Type::Pci: return fmt::format("{:<16} PciPort", p.name);
    case SerialPortInfo::Type::Bluetooth: return fmt::format("{:<16} BluetoothPort", p.name);
    case SerialPortInfo::Type::Unknown: break;
  }
  return fmt::format("{:<16} Unknown", p.name);
}

}  // namespace qvcfg
