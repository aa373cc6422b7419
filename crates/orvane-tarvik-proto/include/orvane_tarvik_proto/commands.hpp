#pragma once

// Command codes of the host link and the guard values that the node and the
// configuration tool must agree on. Both programs take them from here only.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane_tarvik_proto {

// Host to node unless noted. A reply carries the request's code; a refusal
// comes as CMD_REFUSED with one refusal code.
inline constexpr std::uint8_t CMD_DATA = 0x00;
inline constexpr std::uint8_t CMD_LORA_FREQ = 0x01;
inline constexpr std::uint8_t CMD_LORA_BW = 0x02;
inline constexpr std::uint8_t CMD_LORA_TXPWR = 0x03;
inline constexpr std::uint8_t CMD_LORA_SF = 0x04;
inline constexpr std::uint8_t CMD_LORA_CR = 0x05;
inline constexpr std::uint8_t CMD_RADIO_SWITCH = 0x06;
inline constexpr std::uint8_t CMD_DETECT = 0x08;
inline constexpr std::uint8_t CMD_LEAVE = 0x0A;
inline constexpr std::uint8_t CMD_ECHO_PAIR = 0x0B;
inline constexpr std::uint8_t CMD_DUTY_BUDGET_CENTI = 0x0C;
inline constexpr std::uint8_t CMD_DATA_ACK = 0x0F;  // node to host
inline constexpr std::uint8_t CMD_RX_RSSI = 0x23;   // node to host, before a received frame
inline constexpr std::uint8_t CMD_RX_SNR = 0x24;    // node to host, before a received frame
inline constexpr std::uint8_t CMD_RANDOM_BYTE = 0x40;
inline constexpr std::uint8_t CMD_BOARD_ID = 0x47;
inline constexpr std::uint8_t CMD_PLATFORM_ID = 0x48;
inline constexpr std::uint8_t CMD_MCU_ID = 0x49;
inline constexpr std::uint8_t CMD_PROTO_LEVEL = 0x50;
inline constexpr std::uint8_t CMD_IFACE_SAVE = 0x53;
inline constexpr std::uint8_t CMD_IFACE_FORGET = 0x54;
inline constexpr std::uint8_t CMD_RESET_REQ = 0x55;
inline constexpr std::uint8_t CMD_DECT_CARRIER = 0x82;
inline constexpr std::uint8_t CMD_DECT_NETID = 0x83;
inline constexpr std::uint8_t CMD_DECT_TXPWR = 0x84;
inline constexpr std::uint8_t CMD_DECT_MCS = 0x85;
inline constexpr std::uint8_t CMD_AUTH_ADD = 0x86;
inline constexpr std::uint8_t CMD_AUTH_DEL = 0x87;
inline constexpr std::uint8_t CMD_AUTH_LIST = 0x88;
inline constexpr std::uint8_t CMD_AUTH_CLEAR = 0x89;
inline constexpr std::uint8_t CMD_MBOX_COUNT = 0x8A;
inline constexpr std::uint8_t CMD_MBOX_READ = 0x8B;
inline constexpr std::uint8_t CMD_MBOX_POP = 0x8C;
inline constexpr std::uint8_t CMD_HOST_DELIVER = 0x8D;  // node to host
inline constexpr std::uint8_t CMD_GREET = 0x8E;
inline constexpr std::uint8_t CMD_IFACE_LIST = 0x8F;
inline constexpr std::uint8_t CMD_REFUSED = 0x90;  // node to host
inline constexpr std::uint8_t CMD_TRANSPORT = 0x91;
inline constexpr std::uint8_t CMD_IFACE_MODE = 0x92;
inline constexpr std::uint8_t CMD_TCP_PEER = 0x93;
inline constexpr std::uint8_t CMD_PROPAGATION = 0x94;
inline constexpr std::uint8_t CMD_LORA_DUTY = 0x95;
inline constexpr std::uint8_t CMD_MGMT_ACL = 0x96;
inline constexpr std::uint8_t CMD_PAGE_SLOTS = 0x97;
inline constexpr std::uint8_t CMD_IDENTITY_HASHES = 0x98;
inline constexpr std::uint8_t CMD_RADIO_STATS = 0x99;
inline constexpr std::uint8_t CMD_DUTY_STATS = 0x9A;
inline constexpr std::uint8_t CMD_PAGE_SET = 0x9B;
inline constexpr std::uint8_t CMD_PAGE_GET = 0x9C;
inline constexpr std::uint8_t CMD_CLOCK_SET = 0x9D;
inline constexpr std::uint8_t CMD_IFACE_WRAP = 0x9E;
inline constexpr std::uint8_t CMD_CLOCK_GET = 0x9F;
inline constexpr std::uint8_t CMD_BLE_PHY = 0xA0;
inline constexpr std::uint8_t CMD_BLE_TXPWR = 0xA1;
inline constexpr std::uint8_t CMD_NODE_NAME = 0xA2;
inline constexpr std::uint8_t CMD_ANNOUNCE = 0xA3;
inline constexpr std::uint8_t CMD_LOG_RING = 0xA4;
inline constexpr std::uint8_t CMD_STATUS_PAGE = 0xA5;
inline constexpr std::uint8_t CMD_NODE_STATS = 0xA6;
inline constexpr std::uint8_t CMD_BLE_ENABLE = 0xA7;
inline constexpr std::uint8_t CMD_BLE_REPEATS = 0xA8;
inline constexpr std::uint8_t CMD_BLE_INTERVAL = 0xA9;
inline constexpr std::uint8_t CMD_WIFI_ENABLE = 0xAA;
inline constexpr std::uint8_t CMD_WIFI_SSID = 0xAB;
inline constexpr std::uint8_t CMD_WIFI_PSK = 0xAC;
inline constexpr std::uint8_t CMD_WIFI_CHANNEL = 0xAD;
inline constexpr std::uint8_t CMD_WIFI_MAXCONN = 0xAE;
inline constexpr std::uint8_t CMD_WIFI_CONFIG = 0xAF;
inline constexpr std::uint8_t CMD_STA_ENABLE = 0xB0;
inline constexpr std::uint8_t CMD_STA_SSID = 0xB1;
inline constexpr std::uint8_t CMD_STA_PSK = 0xB2;
inline constexpr std::uint8_t CMD_STA_CONFIG = 0xB3;
inline constexpr std::uint8_t CMD_STA_STATE = 0xB4;
inline constexpr std::uint8_t CMD_MESH_ROLES = 0xB5;
inline constexpr std::uint8_t CMD_MESH_ENABLE = 0xB6;
inline constexpr std::uint8_t CMD_MESH_CHANNEL = 0xB7;
inline constexpr std::uint8_t CMD_DUTY_GATE = 0xB8;
inline constexpr std::uint8_t CMD_PROBE = 0xB9;
inline constexpr std::uint8_t CMD_HEARD_LOG = 0xBA;
inline constexpr std::uint8_t CMD_BUILD_ID = 0xBB;
inline constexpr std::uint8_t CMD_RELAY_RULES = 0xBC;
inline constexpr std::uint8_t CMD_MSG_SEND = 0xBD;
inline constexpr std::uint8_t CMD_RADIO_OPT = 0xBE;
inline constexpr std::uint8_t CMD_NODE_OPT = 0xBF;
inline constexpr std::uint8_t CMD_APP_SESSION = 0xC1;
inline constexpr std::uint8_t CMD_MSG_SEND_VIA = 0xC2;
inline constexpr std::uint8_t CMD_PATHS = 0xC3;

// The highest code the node's dispatch table covers.
inline constexpr std::uint8_t CMD_LAST = CMD_PATHS;

// Sub-operations of CMD_LOG_RING.
inline constexpr std::uint8_t LOG_RING_READ = 0;
inline constexpr std::uint8_t LOG_RING_STATS = 1;
inline constexpr std::uint8_t LOG_RING_CLEAR = 2;

// Sub-operations of CMD_PAGE_SLOTS, and the largest chunk of a page upload.
inline constexpr std::uint8_t PAGE_SLOTS_LIST = 0;
inline constexpr std::uint8_t PAGE_SLOTS_BEGIN = 1;
inline constexpr std::uint8_t PAGE_SLOTS_CHUNK = 2;
inline constexpr std::uint8_t PAGE_SLOTS_COMMIT = 3;
inline constexpr std::uint8_t PAGE_SLOTS_CLEAR = 4;
inline constexpr std::size_t PAGE_CHUNK_MAX = 180;
// The longest index page CMD_PAGE_SET takes.
inline constexpr std::size_t PAGE_MAX = 256;

// Sub-operations of CMD_MGMT_ACL.
inline constexpr std::uint8_t MGMT_LIST = 0;
inline constexpr std::uint8_t MGMT_ADD = 1;
inline constexpr std::uint8_t MGMT_DEL = 2;
inline constexpr std::uint8_t MGMT_CLEAR = 3;

// Options of CMD_NODE_OPT, the first payload byte of request and reply.
inline constexpr std::uint8_t NODE_OPT_PAGE_NODE = 1;      // [0/1]
inline constexpr std::uint8_t NODE_OPT_MAILBOX_RULES = 2;  // [write rule][read rule]
inline constexpr std::uint8_t NODE_OPT_WRITERS = 3;        // [n][n x 16]
inline constexpr std::uint8_t NODE_OPT_READERS = 4;        // [n][n x 16]

// Mailbox rules: who may write to and read the mailbox.
inline constexpr std::uint8_t MBOX_RULE_PUBLIC = 0;
inline constexpr std::uint8_t MBOX_RULE_ADMIN = 1;  // the authorized keys
inline constexpr std::uint8_t MBOX_RULE_LIST = 2;   // the writers or readers list

// CMD_STATUS_PAGE levels and access.
inline constexpr std::uint8_t STATUS_PAGE_OFF = 0;
inline constexpr std::uint8_t STATUS_PAGE_SAFE = 1;
inline constexpr std::uint8_t STATUS_PAGE_FULL = 2;
inline constexpr std::uint8_t STATUS_PAGE_PRIVATE = 0;
inline constexpr std::uint8_t STATUS_PAGE_PUBLIC = 1;

// CMD_MESH_ROLES feature bit: the firmware has the mesh role.
inline constexpr std::uint8_t MESH_ROLE_MESH = 0x04;

// Options of CMD_RADIO_OPT, the first payload byte of request and reply.
inline constexpr std::uint8_t RADIO_OPT_ANTENNA = 1;    // [gain i8, tenths of a dBd]
inline constexpr std::uint8_t RADIO_OPT_FRAME_GAP = 2;  // [0/1]
inline constexpr std::uint8_t RADIO_OPT_MULTI_SF = 3;   // [0/1]
inline constexpr std::uint8_t RADIO_OPT_RX_BOOST = 4;   // [RX_BOOST_*]
inline constexpr std::uint8_t RADIO_OPT_SWEEP = 5;
inline constexpr std::uint8_t RADIO_OPT_CENSUS = 6;

// Values of RADIO_OPT_RX_BOOST.
inline constexpr std::uint8_t RX_BOOST_OFF = 0;
inline constexpr std::uint8_t RX_BOOST_ON = 1;
inline constexpr std::uint8_t RX_BOOST_AUTO = 2;

// Refusal codes, the one data byte of a CMD_REFUSED frame.
inline constexpr std::uint8_t REFUSE_BAD_LENGTH = 1;    // wrong length or form
inline constexpr std::uint8_t REFUSE_BAD_VALUE = 2;     // out of range, not applicable, not found
inline constexpr std::uint8_t REFUSE_STORE_FAILED = 3;  // the store refused the write
inline constexpr std::uint8_t REFUSE_LIST_FULL = 4;
inline constexpr std::uint8_t REFUSE_BAND_PLAN = 5;

// The status byte of a CMD_MSG_SEND frame from the node, after the message
// id: what the host hears of one of its messages.
enum class VeskStatus : std::uint8_t {
  Sent = 0,
  Delivered = 1,
  UnknownDest = 2,
  NoPath = 3,
  TooLong = 4,
  Busy = 5,
  NotSent = 6,
  Asking = 7,
  Propagated = 8,
  Stamping = 9,
};

// Guard values. None of them may be a byte that a stray or truncated frame
// carries easily (0x00, 0x01) or a framing byte (FEND 0xC0, FESC 0xDB), so
// line noise cannot reset a board or clear a list.
inline constexpr std::uint8_t DETECT_HANDSHAKE = 0x73;  // CMD_DETECT request
inline constexpr std::uint8_t DETECT_ANSWER = 0x46;     // CMD_DETECT reply
inline constexpr std::uint8_t RESET_GUARD = 0xD5;       // CMD_RESET_REQ: restart
inline constexpr std::uint8_t BOOTLOADER_GUARD = 0xB7;  // CMD_RESET_REQ: enter the bootloader
// The one-byte confirmation of CMD_AUTH_CLEAR, CMD_WIFI_PSK and CMD_STA_PSK.
inline constexpr std::uint8_t CLEAR_MARKER = 0x5C;
// CMD_HEARD_LOG clears the heard log only when given exactly these bytes.
inline constexpr std::array<std::uint8_t, 4> HEARD_CLEAR_WORD = {0x68, 0x43, 0x4C, 0x52};

namespace detail {
constexpr bool guard_ok(std::uint8_t b) { return b != 0x00 && b != 0x01 && b != 0xC0 && b != 0xDB; }
}  // namespace detail

static_assert(detail::guard_ok(DETECT_HANDSHAKE) && detail::guard_ok(DETECT_ANSWER) &&
              detail::guard_ok(RESET_GUARD) && detail::guard_ok(BOOTLOADER_GUARD) &&
              detail::guard_ok(CLEAR_MARKER));
static_assert(DETECT_HANDSHAKE != DETECT_ANSWER && DETECT_HANDSHAKE != RESET_GUARD &&
              DETECT_HANDSHAKE != BOOTLOADER_GUARD && DETECT_HANDSHAKE != CLEAR_MARKER &&
              DETECT_ANSWER != RESET_GUARD && DETECT_ANSWER != BOOTLOADER_GUARD &&
              DETECT_ANSWER != CLEAR_MARKER && RESET_GUARD != BOOTLOADER_GUARD &&
              RESET_GUARD != CLEAR_MARKER && BOOTLOADER_GUARD != CLEAR_MARKER);

}  // namespace orvane_tarvik_proto
