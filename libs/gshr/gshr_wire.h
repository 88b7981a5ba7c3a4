// The channel's wire conventions shared by both sides: control frame numbers (outside the range
// of message numbers) and the UTF-16LE form of UI-bound text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t GSHR_FRAME_HELLO_UI = 0xFFFF0001u;  // this connection wants UI messages
constexpr uint32_t GSHR_FRAME_ACK = 0xFFFF0002u;       // data: one byte, 1 queued, 0 refused
// Sent instead of anything else to a connection the service does not admit, which it then
// closes; data: one byte, the reason.
constexpr uint32_t GSHR_FRAME_REFUSED = 0xFFFF0003u;
constexpr uint8_t GSHR_REFUSED_TOO_MANY = 1;           // too many connections from the account
constexpr uint32_t GSHR_SEND_TIMEOUT_MS = 5000;        // a UI that takes nothing this long is dropped
constexpr uint32_t GSHR_ACK_TIMEOUT_MS = 3000;
// A connection that has not asked for UI messages and sends nothing this long is closed, so
// idle connections cannot hold the service's room.
constexpr uint32_t GSHR_IDLE_TIMEOUT_MS = 3000;

// Connections the service admits at once. Root and the service's own account have a pool of
// their own, so other accounts cannot crowd them out; each other account is capped, so one
// cannot crowd out another (the tray runs as the desktop user).
constexpr uint32_t GSHR_MAX_CONN_PRIVILEGED = 32;  // root and the service's account together
constexpr uint32_t GSHR_MAX_CONN_PER_UID = 8;      // each other account
constexpr uint32_t GSHR_MAX_CONN_OTHERS = 128;     // all other accounts together

// Open connections when a new one from peerUid arrives.
struct GshrConnCounts {
  uint32_t nPrivileged = 0;  // of root and the service's account
  uint32_t nOthers = 0;      // of every other account
  uint32_t nSameUid = 0;     // of peerUid itself
};
// Whether the service admits one more connection from peerUid.
bool gshr_MayConnect(const GshrConnCounts& counts, uint32_t peerUid, uint32_t ownUid);

// Per-UI queue of frames waiting to be written: at most this many frames and bytes; beyond,
// the oldest log lines are dropped (and counted), so a UI that falls behind loses old lines.
constexpr uint32_t GSHR_UI_QUEUE_FRAMES = 512;
constexpr uint32_t GSHR_UI_QUEUE_BYTES = 1u << 20;

// UTF-16LE bytes of the first nChars characters of text, at most maxBytes (whole characters).
std::string gshr_EncodeUtf16(const wchar_t* text, uint32_t nChars, uint32_t maxBytes);
// Wide text of UTF-16LE bytes; unpaired surrogates and an odd last byte become U+FFFD.
std::wstring gshr_DecodeUtf16(std::string_view bytes);

// Whether a message number is taken only from root or the service's own account.
bool gshr_NeedsPrivilege(uint32_t number);
// Whether an account is root or the service's own.
bool gshr_IsPrivilegedPeer(uint32_t peerUid, uint32_t ownUid);
// Whether the service takes message `number` from a peer of account peerUid.
bool gshr_PeerMayTake(uint32_t number, uint32_t peerUid, uint32_t ownUid);
