// qvcomn32 files over platform/file.h: the search handle table, directory creation up to the
// last separator, copies and tree removal.
#include "libs/comn/files.h"

#include <map>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/file.h"

namespace {

// Open searches by handle number. Numbers are never reused within a process.
struct FindTable {
  std::mutex mu;
  std::map<QrvmFindHandle, PFileFindPtr> open;
  QrvmFindHandle next = 1;
};

FindTable& Table() {
  static FindTable* t = new FindTable;  // never destroyed: handles may be closed at exit
  return *t;
}

void FillRecord(const PFileFindData& d, QrvmFindDataW* r) {
  r->attrib = d.nAttributes;
  r->time_create = d.tCreation;
  r->time_access = d.tAccess;
  r->time_write = d.tWrite;
  r->size = d.nSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(d.nSize);
  text_CopyBounded(r->name, KST_MAX_PATH, text_Utf8ToWide(d.szName));
}

// "/" alone, repeated or with "." parts: the whole machine. On Windows a drive (C:, C:/ or C:
// and a backslash) is one too, and a backslash separates as "/" does.
bool NamesRoot(std::string p) {
#if defined(_WIN32)
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) {
    p.erase(0, 2);
    if (p.empty()) return true;
  }
#endif
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/') continue;
    if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/') && (i == 0 || p[i - 1] == '/')) continue;
    return false;
  }
  return p.find('/') != std::string::npos;
}

}  // namespace

QrvmFindHandle qrvmcomn_findfirstW(const wchar_t* pattern, QrvmFindDataW* record) {
  if (!pattern || !record) return 0;
  PFileFind* raw = nullptr;
  PFileFindData d;
  if (pfile_FindFirst(text_WideToUtf8(pattern), &raw, &d) != KST_OK) return 0;
  PFileFindPtr owner(raw);
  FillRecord(d, record);
  FindTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  QrvmFindHandle h = t.next++;
  t.open.emplace(h, std::move(owner));
  return h;
}

int qrvmcomn_findnextW(QrvmFindHandle handle, QrvmFindDataW* record) {
  if (!record) return 0;
  PFileFind* f = nullptr;
  {
    FindTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.open.find(handle);
    if (it == t.open.end()) return 0;
    f = it->second.get();
  }
  // The search itself runs unlocked: a handle belongs to one thread at a time.
  PFileFindData d;
  if (pfile_FindNext(f, &d) != KST_OK) return 0;
  FillRecord(d, record);
  return 1;
}

int qrvmcomn_findclose(QrvmFindHandle handle) {
  PFileFindPtr closing;
  FindTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.open.find(handle);
  if (it == t.open.end()) return -1;
  closing = std::move(it->second);
  t.open.erase(it);
  return 0;
}

KstStatus qrvmcomn_MakeRecursiveDirectoryW(const wchar_t* path) {
  if (!path) return KST_E_INVALID_ARG;
  std::string p = text_WideToUtf8(path);
  size_t cut = p.rfind('/');
  if (cut == std::string::npos) return KST_OK;
  p.resize(cut);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return KST_OK;  // only the root before the separator
  return pfile_CreateDirs(p);
}

KstStatus qrvmcomn_copy_file(const wchar_t* from, const wchar_t* to, int bReplace) {
  if (!from || !to || !*from || !*to) return KST_E_INVALID_ARG;
  return pfile_Copy(text_WideToUtf8(from), text_WideToUtf8(to), bReplace != 0);
}

KstStatus qrvmcomn_deltree(const wchar_t* directory) {
  if (!directory || !*directory) return KST_E_INVALID_ARG;
  std::string p = text_WideToUtf8(directory);
  if (NamesRoot(p)) return KST_E_INVALID_ARG;
  return pfile_DeleteTree(p);
}

KstStatus qrvmcomn_delsubtree(const wchar_t* directory) {
  if (!directory || !*directory) return KST_E_INVALID_ARG;
  std::string p = text_WideToUtf8(directory);
  if (NamesRoot(p)) return KST_E_INVALID_ARG;
  return pfile_DeleteContents(p);
}
