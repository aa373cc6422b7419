#pragma once

// The node's display name and the index page generated from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane_node {

inline constexpr std::size_t kNodeNameMax = 32;
inline constexpr std::string_view kDefaultNodeName = "emcomm orvane node";
// Stored: [length 1..32][name, zero-padded to 32].
inline constexpr std::size_t kNodeNameStoredLen = 1 + kNodeNameMax;

inline constexpr std::size_t kPageMax = 256;
// Stored: [length u16][page].
inline constexpr std::size_t kPageStoredMax = 2 + kPageMax;

// What follows ">" and the name in the generated page.
inline constexpr std::string_view kDefaultPageText =
    "\n\nAutomated public Orvane node. No operator monitors this link.\n\n"
    "Conditions of use: best-effort relay. Be considerate of the shared airtime.";
static_assert(1 + kNodeNameMax + kDefaultPageText.size() <= kPageMax);

// Valid UTF-8 without C0 or C1 control characters or DEL, judged by code
// point so that names like "ā" pass. Says nothing of the length.
bool node_name_text_ok(std::span<const std::uint8_t> name);

// The node's name: 1 to 32 bytes of text that node_name_text_ok takes, or
// nothing before the boot gave it one.
class NodeName {
 public:
  enum class Fault : std::uint8_t { None, Length, Text };
  static Fault fault_of(std::span<const std::uint8_t> name);

  // Takes name unless fault_of finds a fault; answers whether it did.
  bool set(std::span<const std::uint8_t> name);
  void set_default();
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }

 private:
  std::array<std::uint8_t, kNodeNameMax> bytes_{};
  std::uint8_t len_ = 0;
};

// The index page: at most 256 bytes, either the generated one, which
// carries the name, or one a host stored.
class NodePage {
 public:
  // ">", the name and the fixed text; marked default.
  void make_default(std::span<const std::uint8_t> name);
  // False, and the page unchanged, when bytes is longer than a page.
  bool set(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }
  bool is_default() const { return is_default_; }

 private:
  std::array<std::uint8_t, kPageMax> bytes_{};
  std::uint16_t len_ = 0;
  bool is_default_ = false;
};

}  // namespace orvane_node
