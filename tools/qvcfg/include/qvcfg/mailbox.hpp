#pragma once

// qvcfg mbox: the messages the node keeps for its host (count, read, pop)
// and who may write to or read the mailbox from afar (access, writers,
// readers).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qvcfg/args.hpp"
#include "qvcfg/console.hpp"
#include "qvcfg/transact.hpp"

namespace qvcfg {

Done cmd_mbox(const std::string& port, Words rest);
Done mbox_on(Port& port, Words rest);

// One node-option request on a fresh link; a get the node refuses as out of
// range means it keeps no mailbox rules.
Res<Bytes> mbox_opt(Port& port, std::span<const std::uint8_t> payload);

// "public", "admin", "list", or "?" for a code the tool does not know.
std::string_view mbox_rule_name(std::uint8_t rule);

// A stored message as printed lines, or its malformed form with the bytes
// in hex; never fails.
std::string format_envelope(std::span<const std::uint8_t> bytes);

}  // namespace qvcfg
