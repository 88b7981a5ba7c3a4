// The collection of event files into "Event" packages.
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "libs/comn/lists.h"
#include "libs/comn/log.h"
#include "libs/uaconv/uaconv.h"
#include "service/comm/asspipe_context.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/events/evt_context.h"
#include "service/events/evt_file.h"
#include "service/events/evt_upload.h"

namespace {

constexpr const wchar_t* kTrace = L"Agent";

int32_t QueuedEventPackages() {
  qvSLL2 q = comm_SendQueue();
  if (!q) return 0;
  int32_t n = 0;
  CommListLock lock(q);
  for (void* p = qvSLL2_XGetHead(q, 0, 0); p; p = qvLL2_XGetNext(p))
    if (std::wcscmp(static_cast<File2SendItem*>(p)->szType, L"Event") == 0) ++n;
  return n;
}

std::wstring NameAsEvt(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return text_Utf8ToWide(name) + L".evt";
}

bool IsTefWithCase(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".tef") == 0;
}

// One package being filled, with the names it holds (two files of one name would make the
// server refuse the package).
struct Building {
  File2SendItem* pkg = nullptr;
  int32_t nCount = 1;  // the next file's number in this package
  std::unordered_set<std::wstring> names;
};

// The file's converted bytes become the item's own buffer: what is sent is what was read and
// checked, whatever is put at the path later. The path stays for the deletion after sending.
bool AddItem(Building* b, const std::wstring& name, const std::string& path, const std::string& bytes) {
  auto* f = new (std::nothrow) File2SendFile{};
  if (!f) return false;
  f->pBuffer = new (std::nothrow) uint8_t[bytes.size() + 1];
  if (!f->pBuffer) {
    delete f;
    return false;
  }
  std::memcpy(f->pBuffer, bytes.data(), bytes.size());
  f->cbBuffer = static_cast<uint32_t>(bytes.size());
  f->bBuffer = 1;
  text_CopyBounded(f->szName, KST_MAX_PATH, name);
  text_CopyBounded(f->szPath, KST_MAX_PATH, text_Utf8ToWide(path));
  qvSLL_XInsertHead(b->pkg->pFileList, f);
  b->names.insert(name);
  ++b->nCount;
  return true;
}

void TakeTriggerCount() {
  SyncObject* sem = evt_Ctx().pfnTriggerSemaphore();
  if (!sem || sync_Wait(sem, 0) != SYNC_WAIT_OBJECT_0)
    qrvmcomn_TracePrintfW(kTrace, L"Event Semaphore count has already reached zero!\n");
}

void GiveTriggerCount() {
  if (SyncObject* sem = evt_Ctx().pfnTriggerSemaphore())
    kst_ignore(sync_ReleaseSemaphore(sem, 1), "a count beyond the maximum is lost");
}

enum class Handled { kAdded, kSkipped, kStop };

// Steps 3.1 to 3.5 for one file.
Handled HandleFile(Building* b, const std::string& path) {
  const std::wstring wpath = text_Utf8ToWide(path);
  const bool bTef = IsTefWithCase(path);
  EvtFile f;
  evt_ReadFile(path, &f);
  switch (f.state) {
    case EvtFileState::kGone:
      return Handled::kSkipped;
    case EvtFileState::kRefused:
      qrvmcomn_TracePrintfW(kTrace, L"Event file %ls is not a plain file, skipped\n", wpath.c_str());
      return Handled::kSkipped;
    case EvtFileState::kFailed:
      qrvmcomn_TracePrintfW(kTrace, L"Event file %ls cannot be read, skipped\n", wpath.c_str());
      return Handled::kSkipped;
    case EvtFileState::kTooLarge:
      if (bTef) TakeTriggerCount();
      kst_ignore(pfile_Delete(path), "a file that stays is deleted at its next examination");
      qrvmcomn_TracePrintfW(kTrace, L"Event file %ls failed the size check, deleting evt file\n", wpath.c_str());
      return Handled::kSkipped;
    case EvtFileState::kRead:
      break;
  }
  if (evt_GetGeneralInt(f, L"EventSent") != 0) return Handled::kSkipped;
  const std::wstring name = NameAsEvt(path);
  // A second file of this name goes into the next package.
  if (b->names.count(name)) return Handled::kStop;
  if (bTef) TakeTriggerCount();
  if (!uaconv_HasUtf16Bom(f.bytes)) f.bytes = uaconv_WideToUtf16Bom(StandardAtoU(f.bytes));
  if (kst_failed(evt_SetGeneral(&f, L"EventSent", L"1")) || kst_failed(evt_WriteBack(&f))) {
    qrvmcomn_TracePrintfW(kTrace, L"Event file %ls cannot be marked as sent, skipped\n", wpath.c_str());
    if (bTef) GiveTriggerCount();  // it waits for the next collection, which takes its count
    return Handled::kSkipped;
  }
  if (!AddItem(b, name, path, f.bytes)) {
    // Marked but not packed: start-up unmarks it.
    return Handled::kSkipped;
  }
  return Handled::kAdded;
}

}  // namespace

KstStatus evt_QueueEventFiles(int32_t bTrigger) {
  const EvtContext& c = evt_Ctx();
  std::lock_guard<std::recursive_mutex> lock(*c.pcsEvents);
  const std::wstring wdir = evt_EventDir();
  if (wdir.empty()) return KST_E_FAIL;
  const std::string dir = text_WideToUtf8(wdir);
  std::vector<std::string> kinds[2] = {evt_ListFiles(dir, "tef"), {}};
  if (kinds[0].empty()) {
    kinds[1] = evt_ListFiles(dir, "evt");
    if (kinds[1].empty()) return KST_E_FAIL;
  } else {
    kinds[1] = evt_ListFiles(dir, "evt");
  }
  int32_t room = EVT_MAX_QUEUED_PACKAGES - QueuedEventPackages();
  if (room <= 0) return KST_E_FAIL;  // the queued ones go first; the rest waits on disk

  const int32_t limit = bTrigger ? c.pnMaxEventsPerTrigger->load() : 0;
  Building b;
  b.pkg = asspipe_NewFile2SendItem(L"Event");
  if (!b.pkg) return KST_E_FAIL;
  b.pkg->bFromEventTrigger = bTrigger ? 1 : 0;
  int32_t nCall = 1;  // the next file's number in this call
  int32_t nQueued = 0;  // full packages appended by this call
  bool bStop = false;
  for (int k = 0; k < 2 && !bStop; ++k) {
    for (size_t i = 0; i < kinds[k].size(); ++i) {
      if (i > 0 && limit > 0 && nCall > limit) break;
      Handled h = HandleFile(&b, kinds[k][i]);
      if (h == Handled::kStop) {
        // The package is closed early; the file goes into the next one.
        b.nCount = EVT_FILES_PER_PACKAGE + 1;
        --i;
      } else if (h == Handled::kAdded) {
        ++nCall;
      }
      if (b.nCount > EVT_FILES_PER_PACKAGE) {
        const bool bHadFiles = !b.names.empty();
        if (bHadFiles) {
          kst_ignore(asspipe_QueuePackage(b.pkg), "an Event package is never refused by the duplicate check");
          --room;
          ++nQueued;
        } else {
          asspipe_FreeFile2SendItemKeepFiles(b.pkg);
        }
        b = Building{};
        if (room <= 0) {
          bStop = true;
          break;
        }
        b.pkg = asspipe_NewFile2SendItem(L"Event");
        if (!b.pkg) return KST_E_FAIL;  // files marked so far are unmarked by start-up
      }
    }
  }
  // Full packages appended count as a success even when the last one stayed empty: the
  // trigger starts its exchange only on success, and they would wait for the regular contact.
  if (!b.pkg) return nQueued ? KST_OK : KST_E_FAIL;
  if (b.names.empty()) {
    asspipe_FreeFile2SendItemKeepFiles(b.pkg);
    return nQueued ? KST_OK : KST_E_FAIL;
  }
  kst_ignore(asspipe_QueuePackage(b.pkg), "an Event package is never refused by the duplicate check");
  return KST_OK;
}
