#pragma once

// The host applications carried by CMD_APP_SESSION: page fetching and relay
// chat. The first data byte of every request and event names the
// application; requests go unanswered, events arrive unsolicited.

#include <cstdint>

namespace orvane_tarvik_proto {

// Applications, the first data byte.
inline constexpr std::uint8_t APP_PAGE = 1;             // fetch a page
inline constexpr std::uint8_t APP_CHAT = 3;             // relay chat
inline constexpr std::uint8_t APP_PAGE_IDENTIFIED = 4;  // fetch a page, identifying this node

// The second byte of an answer that a node without host applications gives.
inline constexpr std::uint8_t APP_NOT_IN_BUILD = 7;

// Page answers: [APP_PAGE][status][...].
inline constexpr std::uint8_t PAGE_FETCHING = 0;
inline constexpr std::uint8_t PAGE_DONE = 1;  // then 16 bytes, then the page text
inline constexpr std::uint8_t PAGE_BUSY = 2;
inline constexpr std::uint8_t PAGE_NO_PATH = 3;
inline constexpr std::uint8_t PAGE_NO_ANSWER = 4;
inline constexpr std::uint8_t PAGE_TOO_LARGE = 5;
inline constexpr std::uint8_t PAGE_NOT_A_PAGE = 6;
inline constexpr std::uint8_t PAGE_CANNOT_FETCH = APP_NOT_IN_BUILD;
// Where the page text begins in a PAGE_DONE answer.
inline constexpr std::uint8_t PAGE_TEXT_AT = 18;

// Relay-chat requests: [APP_CHAT][op][fields].
inline constexpr std::uint8_t CHAT_OPEN = 1;   // hub hash 16, nick
inline constexpr std::uint8_t CHAT_JOIN = 2;   // room
inline constexpr std::uint8_t CHAT_SAY = 4;    // room length, room, text
inline constexpr std::uint8_t CHAT_CLOSE = 5;  // nothing

// Relay-chat events: [APP_CHAT][event][fields].
inline constexpr std::uint8_t CHAT_STATE = 0x10;    // state, free text
inline constexpr std::uint8_t CHAT_JOINED = 0x11;   // member count (CHAT_COUNT_NONE), room
inline constexpr std::uint8_t CHAT_LEFT = 0x12;     // room
inline constexpr std::uint8_t CHAT_MESSAGE = 0x13;  // kind, room length, room, nick length, nick, text
inline constexpr std::uint8_t CHAT_COUNT_NONE = 0xFF;
inline constexpr std::uint8_t CHAT_KIND_OWN = 0x80;  // the line is the user's own
inline constexpr std::uint8_t CHAT_KIND_FORM = 0x7F;

// Chat states.
inline constexpr std::uint8_t CHAT_LINKING = 0;
inline constexpr std::uint8_t CHAT_CONNECTED = 1;
inline constexpr std::uint8_t CHAT_CLOSED = 2;
inline constexpr std::uint8_t CHAT_NO_PATH = 3;
inline constexpr std::uint8_t CHAT_NO_LINK = 4;
inline constexpr std::uint8_t CHAT_NOT_CONNECTED = 5;

}  // namespace orvane_tarvik_proto
