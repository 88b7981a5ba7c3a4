// Variables in policy values: machine variables (the machine's names and folders, then any
// environment variable) and a product's variables (its installation folder and the display
// texts of drive selections in its language), the expansion of a whole file, and the two
// conversions of profile files between wide (UTF-16LE with byte-order mark) and 8-bit text.
// All texts here are 8-bit: the system code page, except the display texts, which are in the
// code page of their language (1252 or 932). Any thread may call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/status.h"

constexpr size_t PATHVAR_ROOM = 256;       // a value expanded in a plugin's policy value
constexpr size_t PATHVAR_FILE_ROOM = 520;  // a value expanded in the merged policy file

// KST_OK with the value; KST_E_FAIL when the name is an environment variable that is not set
// or the value does not fit `room` bytes with its terminator. The nine machine names are
// fetched once per process; "TEMP_DIR" is empty when TEMP is not set.
KstStatus pathvar_GetMachineValue(const std::string& name, std::string* out, size_t room);
// 1 with the value when the product has the variable, else 0.
int32_t pathvar_GetProductValue(const std::string& softwareId, const std::string& name,
                                std::string* out, size_t room);
// Display text 1..5 (My Computer, removable media, fixed disks, network drives, drive or
// folder) in the product's language: 1 when it exists and fits `room` with its terminator.
int32_t pathvar_GetDisplayText(const std::string& softwareId, int32_t nText, std::string* out,
                               size_t room);
// Replaces the machine variables of the file in place (product variables stay bracketed).
// KST_OK when the file was rewritten whole, else KST_E_FAIL.
KstStatus pathvar_ExpandFile(const std::wstring& path);
// Expansion of "<NAME>" runs by a lookup; a name it does not find stays with its brackets.
// bCollapse: consecutive "<" or ">" count as one (the rule of plugin values).
std::string pathvar_Expand(const std::string& text, bool bCollapse,
                           const std::function<bool(const std::string& name, std::string* value)>& lookup);

// A source file with the byte-order mark FF FE becomes 8-bit text in the target; any other
// is left as it is. KST_OK unless the source cannot be read or converted or the target written.
KstStatus profile_UnicodeToAnsi(const std::wstring& source, const std::wstring& target);
// A source file without the mark becomes FF FE and UTF-16LE in the target. KST_E_FAIL when it
// has the mark already or cannot be read.
KstStatus profile_AnsiToUnicode(const std::wstring& source, const std::wstring& target);

// The product of the plugin call running on this thread, so the callbacks find its language
// without the plugin list (whose lock the waiting caller holds). Set for the length of a call.
struct PathvarCallProduct {
  std::string szSoftwareID8;
  std::wstring szLanguage;
  std::wstring szLanguageCode;
};
class PathvarCallScope {
 public:
  explicit PathvarCallScope(const PathvarCallProduct* product);
  ~PathvarCallScope();
  PathvarCallScope(const PathvarCallScope&) = delete;
  PathvarCallScope& operator=(const PathvarCallScope&) = delete;

 private:
  const PathvarCallProduct* m_prev;
};

// Forgets the fetched machine values (tests that change the environment).
void pathvar_ResetMachineValues();
