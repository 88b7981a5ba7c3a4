/*
 * Serves the calls that a plugin makes back into the service: it stores properties and reads
 * policy values and task settings from profile files. A write turns the typed value into text and
 * must then pass the gate, whose token and Software ID are shared under one mutex; the gate is
 * opened before the plugin call and closed with the same token. Reads do not consult the gate:
 * they fetch text by section and key, expand variables in the 8-bit form and copy the result out
 * by type.
 */
#include "service/plugins/plugin_callbacks.h"

#include <cstring>
#include <mutex>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "libs/uaconv/uaconv.h"
#include "service/plugins/plugin_context.h"
#include "service/plugins/pathvar.h"
#include "service/plugins/plugin_names.h"

namespace {

std::mutex g_gateMutex;
uint64_t g_gateToken = 0;   // the open call's token; 0: closed
std::wstring g_gateSoftwareID;
// Starts at 1 and only grows, so no token equals the 0 that means closed and an earlier call's
// token does not match a later one.
uint64_t g_nextToken = 1;

bool filled(const wchar_t* s) { return s && s[0]; }
bool filled(const char* s) { return s && s[0]; }

// The run-time library's rule, in 64 bits: blanks, sign, leading digits; saturates.
int64_t to_int64(std::wstring_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == L' ' || s[i] == L'\t' || s[i] == L'\r' || s[i] == L'\n')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == L'+' || s[i] == L'-')) neg = s[i++] == L'-';
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  while (i < s.size() && s[i] >= L'0' && s[i] <= L'9') {
    v = v * 10 + uint64_t(s[i++] - L'0');
    if (v > limit) v = limit;
  }
  // Negated as unsigned, so a magnitude of 2^63 gives INT64_MIN without signed overflow.
  return neg ? int64_t(0 - v) : int64_t(v);
}

// Turns a plugin's value into the text to store. Strings must be null-terminated, as no size is
// used. Types other than the three fail here, whereas deliver accepts an unknown type.
bool value_text(const void* value, int32_t type, bool bWide, std::wstring* out) {
  switch (type) {
    case KSPLUGIN_TYPE_STRING:
      *out = bWide ? std::wstring(static_cast<const wchar_t*>(value))
                   : StandardAtoU(static_cast<const char*>(value));
      return true;
    case KSPLUGIN_TYPE_INT32: {
      int32_t v;
      // Copied bytewise because the plugin's pointer need not be aligned for the integer.
      std::memcpy(&v, value, sizeof v);
      *out = std::to_wstring(v);
      return true;
    }
    case KSPLUGIN_TYPE_INT64: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      *out = std::to_wstring(v);
      return true;
    }
    default:
      return false;
  }
}

int32_t set_property(const std::wstring& id, const std::wstring& section, const std::wstring& key,
                     const std::wstring& text) {
  // Held across the write, so a write under way ends before plugin_ClosePropertyGate returns and
  // none can follow it for that call. The writer must not open or close the gate itself, as the
  // mutex is not recursive.
  std::lock_guard<std::mutex> l(g_gateMutex);
  if (!g_gateToken || !text_EqualNoCase(id, g_gateSoftwareID)) return 0;
  return plugin_Ctx().pfnSetProperty(id, section, key, text) ? 1 : 0;
}

// Reads a value of at most PLUGIN_READ_CHARS - 1 characters; a missing file, section or key is
// an empty value.
bool read_value(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                std::wstring* out) {
  if (file.empty()) {
    out->clear();
    return true;
  }
  std::wstring buf(PLUGIN_READ_CHARS, L'\0');
  int32_t n = qrvmcomn_GetProfileStringW(section.c_str(), key.c_str(), L"", buf.data(),
                                         PLUGIN_READ_CHARS, file.c_str());
  if (n < 0 && n != KST_E_NOT_FOUND) return false;
  out->assign(buf.c_str());
  return true;
}

// Hands a value to the plugin by type. unit is the size of one character of its kind.
template <typename Char>
int32_t deliver(const std::basic_string<Char>& text, const std::wstring& wideText, void* buffer,
                int32_t type, int32_t* size) {
  // Counted in characters, not bytes. It is above 0 because the exported getters refuse anything
  // less, which keeps the cap - 1 below from wrapping around.
  const int32_t cap = *size;
  switch (type) {
    case KSPLUGIN_TYPE_STRING: {
      if (!buffer) return 0;
      auto* out = static_cast<Char*>(buffer);
      std::memset(out, 0, size_t(cap) * sizeof(Char));
      // Always terminated: at most capacity - 1 characters; the size tells the full length.
      const size_t n = std::min(text.size(), size_t(cap) - 1);
      // With "abcdef" and a capacity of 4, n is 3: the plugin gets "abc" and a size of 7, which
      // tells it that the text was cut.
      std::memcpy(out, text.data(), n * sizeof(Char));
      *size = int32_t(text.size() + 1);
      return 1;
    }
    case KSPLUGIN_TYPE_INT32: {
      if (!buffer || size_t(cap) * sizeof(Char) < sizeof(int32_t)) return 0;
      // Parsed from the wide text as read, before any expansion. The size now counts bytes, here
      // 4.
      const int32_t v = text_ToInt(wideText);
      std::memcpy(buffer, &v, sizeof v);
      *size = sizeof v;
      return 1;
    }
    case KSPLUGIN_TYPE_INT64: {
      if (!buffer || size_t(cap) * sizeof(Char) < sizeof(int64_t)) return 0;
      const int64_t v = to_int64(wideText);
      std::memcpy(buffer, &v, sizeof v);
      *size = sizeof v;
      return 1;
    }
    case KSPLUGIN_TYPE_NONE:
      return 0;
    default:
      return 1;  // an unknown type: nothing to deliver
  }
}

int32_t get_wide(const std::wstring& file, const std::wstring& section, const wchar_t* key,
                 void* buffer, int32_t type, int32_t* size) {
  std::wstring value;
  if (!read_value(file, section, key, &value)) return 0;
  return deliver<wchar_t>(value, value, buffer, type, size);
}

int32_t get_narrow(const std::string& id8, const std::wstring& file, const std::wstring& section,
                   const char* key, void* buffer, int32_t type, int32_t* size) {
  std::wstring value;
  if (!read_value(file, section, StandardAtoU(key), &value)) return 0;
  std::string text = StandardUtoA(value);
  // The conversion can yield more bytes than there were characters, so the bound is applied again.
  if (text.size() >= PLUGIN_READ_CHARS) text.resize(PLUGIN_READ_CHARS - 1);
  // Only text is expanded; the integer types work from the unexpanded value.
  if (type == KSPLUGIN_TYPE_STRING && text.find('<') != std::string::npos)
    text = plugin_ExpandVariables(id8, text);
  return deliver<char>(text, value, buffer, type, size);
}

}  // namespace

uint64_t plugin_OpenPropertyGate(const std::wstring& softwareId) {
  std::lock_guard<std::mutex> l(g_gateMutex);
  // Opening replaces a gate that is still open, whose token then closes nothing.
  g_gateToken = g_nextToken++;
  g_gateSoftwareID = softwareId;
  return g_gateToken;
}

void plugin_ClosePropertyGate(uint64_t token) {
  std::lock_guard<std::mutex> l(g_gateMutex);
  // If call 1 was abandoned and call 2 holds token 2, a late close with token 1 leaves the gate of
  // call 2 open.
  if (g_gateToken == token) g_gateToken = 0;
}

std::wstring plugin_TaskFilePath(const std::wstring& taskName) {
  const std::wstring db = plugin_Ctx().pfnAgentDBDir();
  // The name becomes part of a path, so one like "../Task/daily" is refused; the getters take the
  // empty result as failure.
  if (db.empty() || !pluginname_IsSafeName(taskName)) return {};
  return db + L"/Task/" + taskName + L".tsk";
}

int32_t plugin_SetPropertyW(const wchar_t* id, const wchar_t* section, const wchar_t* key,
                            const void* value, int32_t type, int32_t /*size*/) {
  if (!filled(id) || !filled(section) || !filled(key) || !value) return 0;
  std::wstring text;
  if (!value_text(value, type, true, &text)) return 0;
  return set_property(id, section, key, text);
}

int32_t plugin_SetPropertyA(const char* id, const char* section, const char* key,
                            const void* value, int32_t type, int32_t /*size*/) {
  if (!filled(id) || !filled(section) || !filled(key) || !value) return 0;
  std::wstring text;
  if (!value_text(value, type, false, &text)) return 0;
  return set_property(StandardAtoU(id), StandardAtoU(section), StandardAtoU(key), text);
}

int32_t plugin_GetPolicyValueW(const wchar_t* id, const wchar_t* section, const wchar_t* key,
                               void* buffer, int32_t type, int32_t* size) {
  if (!filled(id) || !filled(section) || !filled(key) || !size || *size <= 0) return 0;
  return get_wide(plugin_MergedPolicyPath(), std::wstring(id) + L"\\" + section, key, buffer, type,
                  size);
}

int32_t plugin_GetPolicyValueA(const char* id, const char* section, const char* key, void* buffer,
                               int32_t type, int32_t* size) {
  // Cleared before the checks, so a plugin that ignores the result finds an empty string even
  // after a refused call.
  if (buffer && size && *size > 0) static_cast<char*>(buffer)[0] = '\0';
  if (!filled(id) || !filled(section) || !filled(key) || !size || *size <= 0) return 0;
  return get_narrow(id, plugin_MergedPolicyPath(), StandardAtoU(id) + L"\\" + StandardAtoU(section),
                    key, buffer, type, size);
}

int32_t plugin_GetTaskSettingW(const wchar_t* id, const wchar_t* task, const wchar_t* section,
                               const wchar_t* key, void* buffer, int32_t type, int32_t* size) {
  if (!filled(id) || !filled(task) || !filled(section) || !filled(key) || !size || *size <= 0)
    return 0;
  // The ID must be filled but plays no part in this lookup; the 8-bit form needs it to expand
  // product variables.
  const std::wstring file = plugin_TaskFilePath(task);
  if (file.empty()) return 0;
  return get_wide(file, section, key, buffer, type, size);
}

int32_t plugin_GetTaskSettingA(const char* id, const char* task, const char* section,
                               const char* key, void* buffer, int32_t type, int32_t* size) {
  if (buffer && size && *size > 0) static_cast<char*>(buffer)[0] = '\0';
  if (!filled(id) || !filled(task) || !filled(section) || !filled(key) || !size || *size <= 0)
    return 0;
  const std::wstring file = plugin_TaskFilePath(StandardAtoU(task));
  if (file.empty()) return 0;
  return get_narrow(id, file, StandardAtoU(section), key, buffer, type, size);
}

std::string plugin_ExpandVariables(const std::string& softwareId, const std::string& value) {
  std::string out = pathvar_Expand(value, true, [&](const std::string& name, std::string* v) {
    // The machine lookup returns a status, the product lookup 1 when found. The order lets a
    // machine variable win over a product's variable of the same name.
    return kst_succeeded(pathvar_GetMachineValue(name, v, PATHVAR_ROOM)) ||
           pathvar_GetProductValue(softwareId, name, v, PATHVAR_ROOM) == 1;
  });
  if (out.size() >= PLUGIN_EXPAND_BYTES) out.resize(PLUGIN_EXPAND_BYTES - 1);
  return out;
}
