// What the server reads from a received event file: its fields, and the check of its "CRC" key.
// The checksum covers the file as its writer finished it, in 8-bit text and without the keys the
// agent adds on its way ("CRC" itself, "EventSent", "DeleteFailed"); the agent sends the file as
// UTF-16LE with mark, so the check converts it back before it recomputes the sum.
#pragma once
#include <cstdint>
#include <string>

enum class SrvEventCrc { kOk, kBad, kNone };

struct SrvEventFields {
  std::string sTime;  // GMTTime as "2002-03-09T15:30:05Z" (the text as it stands when it is not one)
  std::string sEventId;
  std::string sSeverity;
  std::string sText;  // LongDescript
  std::string sParameters;
  SrvEventCrc eCrc = SrvEventCrc::kNone;
};

SrvEventFields srv_ReadEvent(const std::string& data);
const char* srv_EventCrcText(SrvEventCrc c);  // "ok", "bad", "none"
