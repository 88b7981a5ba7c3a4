// Directory searches: FindFirstFileExW lists every name of the folder (long names only) and
// the shared wildcard rule picks the matching ones, so short 8.3 names never match.
#include "platform/win32/file_win32.h"

// Runs a directory search behind a handle that yields one matching entry per call. pfile_FindFirst
// opens the listing, which leaves the first entry in a one-entry buffer; pfile_FindNext takes that
// entry, or fetches others, until the wildcard matches. A caller repeats pfile_FindNext until
// KST_E_NO_MORE_ITEMS and ends with pfile_FindClose, which also closes the system search.
struct PFileFind {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring wildcard;
  WIN32_FIND_DATAW next{};  // the entry the system gave last, not yet looked at
  bool bHaveNext = false;
  ~PFileFind() {
    if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
  }
};

namespace {

void fill(const WIN32_FIND_DATAW& w, PFileFindData* out) {
  out->nAttributes = pfw_Attributes(w.dwFileAttributes, w.cFileName);
  out->tAccess = pfw_UnixSeconds(w.ftLastAccessTime);
  out->tWrite = pfw_UnixSeconds(w.ftLastWriteTime);
  const FILETIME& c = w.ftCreationTime;
  // A creation time of zero means none was recorded, so the write time stands in.
  out->tCreation = (c.dwLowDateTime || c.dwHighDateTime) ? pfw_UnixSeconds(c) : out->tWrite;
  out->nSize = (w.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                   ? 0
                   : (static_cast<uint64_t>(w.nFileSizeHigh) << 32) | w.nFileSizeLow;
  out->szName = psys_Utf8(w.cFileName);
}

}  // namespace

KstStatus pfile_FindNext(PFileFind* h, PFileFindData* out) {
  if (!h || h->h == INVALID_HANDLE_VALUE) return KST_E_INVALID_ARG;
  for (;;) {
    if (!h->bHaveNext) {
      if (!::FindNextFileW(h->h, &h->next)) {
        DWORD e = ::GetLastError();
        return e == ERROR_NO_MORE_FILES ? KST_E_NO_MORE_ITEMS : pfw_Fail(e);
      }
    }
    // Cleared before the match, so a rejected entry makes the loop fetch the next one instead of
    // testing it again.
    h->bHaveNext = false;
    if (pfile_MatchWildcard(h->wildcard, h->next.cFileName)) {
      fill(h->next, out);
      return KST_OK;
    }
  }
}

KstStatus pfile_FindFirst(const std::string& pattern, PFileFind** handle, PFileFindData* out) {
  *handle = nullptr;
  std::string dir = ".";
  std::string wildcard = pattern;
  if (auto slash = pattern.find_last_of("/\\"); slash != std::string::npos) {
    dir = pattern.substr(0, slash + 1);  // "C:/" and "/" keep their separator
    wildcard = pattern.substr(slash + 1);
  } else {
    dir += '/';
  }
  // A pattern that ends in a separator, such as "logs/", leaves no name to match.
  if (wildcard.empty()) return KST_E_NOT_FOUND;
  auto h = std::make_unique<PFileFind>();
  h->wildcard = psys_Wide(wildcard);
  const std::wstring all = pfw_Path(dir + "*");
  h->h = ::FindFirstFileExW(all.c_str(), FindExInfoBasic, &h->next, FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
  if (h->h == INVALID_HANDLE_VALUE) {
    KstStatus s = pfw_Fail();
    return s == KST_E_NOT_FOUND || ::GetLastError() == ERROR_NO_MORE_FILES ? KST_E_NOT_FOUND : s;
  }
  // FindFirstFileExW has already filled next; without this flag pfile_FindNext would overwrite the
  // first entry unseen.
  h->bHaveNext = true;
  KstStatus s = pfile_FindNext(h.get(), out);
  // A search without a single match is "not found" here; the early returns let the unique_ptr
  // close it, and *handle stays null.
  if (s == KST_E_NO_MORE_ITEMS) return KST_E_NOT_FOUND;
  if (kst_failed(s)) return s;
  *handle = h.release();
  return KST_OK;
}

void pfile_FindClose(PFileFind* handle) { delete handle; }
