// The channel's wire conventions shared by both sides: control frame numbers (outside the range
// of message numbers) and the UTF-16LE form of UI-bound text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t GSHR_FRAME_HELLO_UI = 0xFFFF0001u;  // this connection wants UI messages
constexpr uint32_t GSHR_FRAME_ACK = 0xFFFF0002u;       // data: one byte, 1 queued, 0 refused
constexpr uint32_t GSHR_SEND_TIMEOUT_MS = 200;         // a UI that takes nothing this long is dropped
constexpr uint32_t GSHR_ACK_TIMEOUT_MS = 3000;

// UTF-16LE bytes of the first nChars characters of text, at most maxBytes (whole characters).
std::string gshr_EncodeUtf16(const wchar_t* text, uint32_t nChars, uint32_t maxBytes);
// Wide text of UTF-16LE bytes; unpaired surrogates and an odd last byte become U+FFFD.
std::wstring gshr_DecodeUtf16(std::string_view bytes);

// Whether a message number is taken only from root or the service's own account.
bool gshr_NeedsPrivilege(uint32_t number);
// Whether the service takes message `number` from a peer of account peerUid.
bool gshr_PeerMayTake(uint32_t number, uint32_t peerUid, uint32_t ownUid);
