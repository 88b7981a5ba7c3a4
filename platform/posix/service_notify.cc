// The status report that a notification text stands for: plain text work shared by every
// backend (the Windows service manager takes the report, not the text).
#include <cstdlib>
#include <string_view>

#include "platform/service.h"

namespace {

// The number after "<key>=" among the words of `line`; false when the key is not there.
bool word_number(std::string_view line, std::string_view key, uint32_t* out) {
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(at, end - at);
    // The key must start the word and be followed directly by '=', so "laststate=4" does not match
    // "state".
    if (word.size() > key.size() && word.substr(0, key.size()) == key && word[key.size()] == '=') {
      std::string digits(word.substr(key.size() + 1));
      char* stop = nullptr;
      unsigned long long v = std::strtoull(digits.c_str(), &stop, 10);
      // The digits must fill the whole word and fit 32 bits; "12x" makes the lookup fail, and out
      // stays as it was.
      if (stop == digits.c_str() || *stop != 0 || v > 0xFFFFFFFFull) return false;
      *out = static_cast<uint32_t>(v);
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

// Lines are applied in order to one status, so a later line overrides the fields an earlier one
// set.
KstStatus psvc_ParseNotify(const std::string& text, PSvcStatus* out) {
  if (!out) return KST_E_INVALID_ARG;
  PSvcStatus s;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line == "READY=1") {
      s.nState = PSVC_STATE_RUNNING;
    } else if (line == "STOPPING=1") {
      s.nState = PSVC_STATE_STOP_PENDING;
    } else if (line.rfind("EXTEND_TIMEOUT_USEC=", 0) == 0) {
      uint32_t ms = 0;
      std::string_view v = line.substr(20);
      std::string digits(v);
      char* stop = nullptr;
      unsigned long long n = std::strtoull(digits.c_str(), &stop, 10);
      // Microseconds are cut down to whole milliseconds, so 2500000 gives 2500 and 1500 gives 1.
      // Malformed digits leave a hint of 0, and huge values are clamped to the 32-bit maximum.
      if (stop != digits.c_str() && *stop == 0) ms = n / 1000 > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n / 1000);
      s.nWaitHint = ms;
    } else if (line.rfind("STATUS=", 0) == 0) {
      uint32_t v = 0;
      // The search covers the line with its "STATUS=" prefix, so a key is found when a space
      // precedes it, as in "STATUS=busy state=4". Absent keys leave their fields unchanged.
      if (word_number(line, "state", &v)) s.nState = v;
      if (word_number(line, "checkpoint", &v)) s.nCheckPoint = v;
      if (word_number(line, "wait", &v)) s.nWaitHint = v;
      if (word_number(line, "exit", &v)) s.nWin32ExitCode = v;
    }
  }
  if (s.nState < PSVC_STATE_STOPPED || s.nState > 7) {
    *out = PSvcStatus{};
    return KST_E_INVALID_ARG;
  }
  // Stop is not accepted while the service is starting or already stopped.
  s.nControlsAccepted =
      s.nState == PSVC_STATE_START_PENDING || s.nState == PSVC_STATE_STOPPED ? 0 : PSVC_ACCEPT_STOP;
  *out = s;
  return KST_OK;
}
