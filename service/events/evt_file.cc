// Reading and writing back the files of the event folder.
#include "service/events/evt_file.h"

#include <algorithm>

#include "common/text.h"
#include "libs/comn/profile.h"

void evt_ReadFile(const std::string& path, EvtFile* out) {
  out->sPath = path;
  out->bytes.clear();
  out->file.reset();
  uint64_t size = 0;
  const KstStatus st = pfile_OpenUntrusted(path, &out->file, &size, true);
  if (st == KST_E_NOT_FOUND) {
    out->state = EvtFileState::kGone;
    return;
  }
  if (st == KST_E_ACCESS_DENIED) {
    out->state = EvtFileState::kRefused;
    return;
  }
  if (kst_failed(st)) {
    out->state = EvtFileState::kFailed;
    return;
  }
  if (size > EVT_MAX_FILE_BYTES) {
    out->state = EvtFileState::kTooLarge;
    return;
  }
  // One byte more than allowed, so a file that grew after the size check is caught too.
  out->bytes.resize(EVT_MAX_FILE_BYTES + 1);
  size_t got = 0, n = 0;
  do {
    if (kst_failed(pfile_Read(out->file.get(), out->bytes.data() + got, out->bytes.size() - got, &n))) {
      out->state = EvtFileState::kFailed;
      out->bytes.clear();
      return;
    }
    got += n;
  } while (n > 0 && got < out->bytes.size());
  out->bytes.resize(got);
  out->state = got > EVT_MAX_FILE_BYTES ? EvtFileState::kTooLarge : EvtFileState::kRead;
}

int32_t evt_GetGeneralInt(const EvtFile& f, const wchar_t* key) {
  std::wstring v;
  if (qrvmcomn_GetProfileStringInBytes(f.bytes, L"General", key, &v) < 0) return 0;
  return text_ToInt(v);
}

KstStatus evt_SetGeneral(EvtFile* f, const wchar_t* key, const wchar_t* value) {
  return qrvmcomn_WriteProfileStringInBytes(&f->bytes, L"General", key, value) < 0 ? KST_E_FAIL : KST_OK;
}

KstStatus evt_WriteBack(EvtFile* f) {
  if (!f->file) return KST_E_FAIL;
  // Through the descriptor that read it: whatever the name leads to by now is not touched. Not
  // flushed: a mark lost in a crash only makes the file go again, and the server keeps an
  // event it holds already only once. In place rather than by a replacing rename, which costs
  // the file system a new file and a write-out per event (a flood is thousands a second).
  return pfile_ReplaceContents(f->file.get(), f->bytes);
}

std::vector<std::string> evt_ListFiles(const std::string& dir, const char* ext) {
  std::vector<std::string> out;
  PFileFind* h = nullptr;
  PFileFindData d;
  if (kst_failed(pfile_FindFirst(dir + "/*." + ext, &h, &d))) return out;
  PFileFindPtr owner(h);
  do {
    out.push_back(dir + "/" + d.szName);
  } while (kst_succeeded(pfile_FindNext(h, &d)));
  std::sort(out.begin(), out.end());
  return out;
}
