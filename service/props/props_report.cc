// The report packages: "PropsVersion" with the incremental file's version, and the incremental
// or full file as UTF-16LE text for "IncProps", "FullProps" and "UpdateProps". The file is read
// under the property-file lock; the package goes to the send queue after the lock is left.
#include "common/text.h"
#include "libs/uaconv/uaconv.h"
#include "platform/file.h"
#include "service/props/props.h"
#include "service/props/props_ini.h"

namespace {

// Builds the report packages and passes them to the context's queue callback. The version path
// reads the incremental file's version and runs one collection when it can't be read. The report
// path reads a whole file under the lock, converts it and queues it once the lock's scope has
// ended. The answer path compares the server's version with the full file's two versions to choose
// which file to report.
constexpr uint32_t kRoom = 260;

KstStatus queue(const PropsContext& ctx, PropsPackage&& pkg) {
  if (!ctx.sender.pfnQueue) return KST_E_FAIL;
  return ctx.sender.pfnQueue(std::move(pkg));
}

KstStatus read_version(const PropsContext& ctx, std::wstring* version) {
  std::lock_guard<std::recursive_mutex> lock(*ctx.pLock);
  return storeini_Read(props_IncPath(ctx), L"PropsVersion", L"Version", kRoom, L"", version);
}

}  // namespace

// The two zero bytes end the text as one UTF-16 null: "ab" becomes a 2-byte mark, 4 bytes of text
// and 2 zero bytes, 8 in all.
std::string props_ReportBuffer(const std::string& fileText) {
  std::string out = uaconv_WideToUtf16Bom(StandardAtoU(fileText));
  out.append(2, '\0');
  return out;
}

KstStatus props_QueueVersion(const PropsContext& ctx) {
  std::wstring version;
  KstStatus s = read_version(ctx, &version);
  if (kst_failed(s)) {
    // If the collection fails too, the caller gets the status of the first read, not that of the
    // collection.
    if (kst_failed(props_Collect(ctx))) return s;
    s = read_version(ctx, &version);
    if (kst_failed(s)) return s;
  }
  PropsPackage pkg;
  pkg.szType = L"PropsVersion";
  pkg.infoItems.emplace_back(L"PropsVersion", version);
  return queue(ctx, std::move(pkg));
}

KstStatus props_QueueReport(const PropsContext& ctx, bool bUpdate, bool bFull) {
  PropsPackage pkg;
  // bUpdate decides the type before bFull does, while bFull alone decides which file is read.
  pkg.szType = bUpdate ? L"UpdateProps" : bFull ? L"FullProps" : L"IncProps";
  pkg.szFileName = PROPS_INC_FILE;
  {
    std::lock_guard<std::recursive_mutex> lock(*ctx.pLock);
    std::string text;
    const std::wstring file = bFull ? props_FullPath(ctx) : props_IncPath(ctx);
    if (kst_failed(pfile_ReadAll(text_WideToUtf8(file), &text)) || text.empty()) return KST_E_FAIL;
    pkg.fileBuffer = props_ReportBuffer(text);
  }
  return queue(ctx, std::move(pkg));
}

void props_AnswerRequest(const PropsContext& ctx, const std::wstring& serverVersion) {
  std::wstring prev, version;
  {
    std::lock_guard<std::recursive_mutex> lock(*ctx.pLock);
    const std::wstring full = props_FullPath(ctx);
    kst_ignore(storeini_Read(full, L"PropsVersion", L"PrevVersion", kRoom, L"", &prev), "unread: none held");
    kst_ignore(storeini_Read(full, L"PropsVersion", L"Version", kRoom, L"", &version), "unread: none held");
  }
  // With PrevVersion 10 and Version 11, a server at 10 or 11 gets the incremental file and one at
  // 9 the full file.
  bool bIncremental = serverVersion == prev || serverVersion == version;
  if (ctx.pbCommBroughtForward && ctx.pbCommBroughtForward->load()) bIncremental = false;
  kst_ignore(props_QueueReport(ctx, false, !bIncremental), "the server asks again after the next version report");
}
