// ksevtinf.so: the exports of include/kestrane/evtinf.h over the event file writer.
#include "kestrane/evtinf.h"

#include <string>

#include "common/text.h"
#include "libs/evtinf/evtinf.h"
#include "libs/uaconv/uaconv.h"
#include "platform/dylib.h"

namespace {

// The directory that holds this library: installed in the agent's directory.
std::wstring OwnDir() {
  std::string path;
  // The address of a function in this library is looked up, so the answer is the library's own
  // path and not that of the program that loaded it.
  if (kst_failed(pdylib_PathOf(reinterpret_cast<const void*>(&KsEvtInf_ReportEventW), &path))) return {};
  const size_t slash = path.rfind('/');
  // "/a/b/x.so" gives "/a/b". A path without a slash, or with its only slash in front, gives "",
  // which evtinf_ReportEvent takes as no fallback.
  return slash == std::string::npos ? std::wstring() : text_Utf8ToWide(path.substr(0, slash));
}

}  // namespace

extern "C" int32_t KsEvtInf_ReportEventW(const wchar_t* agent_dir, int32_t event_id, int32_t severity,
                                         const wchar_t* description, const wchar_t* parameters) {
  try {
    // A null agent_dir becomes "", which makes evtinf_ReportEvent look in the registry first and
    // use OwnDir last.
    return evtinf_ReportEvent(agent_dir ? agent_dir : L"", OwnDir(), event_id, severity, description, parameters,
                              nullptr);
  } catch (...) {  // nothing may leave a C interface
    return KST_E_FAIL;
  }
}

extern "C" int32_t KsEvtInf_ReportEventA(const char* agent_dir, int32_t event_id, int32_t severity,
                                         const char* description, const char* parameters) {
  try {
    // Nulls must be caught before the conversion, as the pointers handed on from the converted
    // strings are never null.
    if (!description || !parameters) return KST_E_FAIL;
    const std::wstring dir = agent_dir ? StandardAtoU(agent_dir) : std::wstring();
    const std::wstring d = StandardAtoU(description), p = StandardAtoU(parameters);
    return KsEvtInf_ReportEventW(agent_dir ? dir.c_str() : nullptr, event_id, severity, d.c_str(), p.c_str());
  } catch (...) {
    return KST_E_FAIL;
  }
}
