// The policy store: part files, the part list, the merged file.
#include "service/policy/policy_store.h"

#include <algorithm>
#include <cwchar>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "service/plugins/pathvar.h"
#include "service/policy/policy_context.h"
#include "service/store/store_ini.h"

namespace {

constexpr uint32_t kRemoveRoom = 15360;  // "Path" as read when parts are removed
constexpr uint32_t kUpdateRoom = 4096;   // ... when one part is updated
constexpr uint32_t kBuildRoom = 2048;    // ... when the merged file is built
constexpr uint32_t kRoom = 260;
constexpr uint32_t kVersionRoom = 30;    // an incoming part's version

// One rebuild at a time: start-up and the package thread both build.
std::mutex g_buildMutex;

std::string U8(const std::wstring& s) { return text_WideToUtf8(s); }

bool Exists(const std::wstring& path) { return !path.empty() && pfile_Exists(U8(path)); }

class PartListLock {
 public:
  explicit PartListLock(qvSLL2 list) : m_list(list) { if (m_list) qvSLL2_Lock(m_list); }
  ~PartListLock() { if (m_list) qvSLL2_LockRelease(m_list); }
  PartListLock(const PartListLock&) = delete;
  PartListLock& operator=(const PartListLock&) = delete;

 private:
  qvSLL2 m_list;
};

qvSLL2 Parts() { return *policy_Ctx().ppPartList; }

void CopyField(wchar_t* field, size_t room, const std::wstring& value) {
  std::swprintf(field, room, L"%ls", value.substr(0, room - 1).c_str());
}

PolicyPart* NewPart(const std::wstring& id, const std::wstring& path, const std::wstring& version) {
  auto* p = new PolicyPart{};
  CopyField(p->szPolicyID, POLICY_ID_CHARS, id);
  CopyField(p->szPartPath, 260, path);
  CopyField(p->szPartVersion, POLICY_ID_CHARS, version);
  return p;
}

// Every regular file of dir whose name matches the part pattern, as full paths.
std::vector<std::wstring> PartFiles(const std::wstring& dir) {
  std::vector<std::wstring> out;
  if (dir.empty()) return out;
  PFileFind* raw = nullptr;
  PFileFindData fd;
  if (kst_failed(pfile_FindFirst(U8(storeini_Join(dir, L"plcy*.*")), &raw, &fd))) return out;
  PFileFindPtr find(raw);
  do {
    if (fd.nAttributes & PFILE_ATTR_DIRECTORY) continue;
    const std::wstring path = storeini_Join(dir, text_Utf8ToWide(fd.szName));
    // Only plain files: a link could point anywhere.
    if (pfile_KindOf(U8(path), false) != PFileKind::File) continue;
    out.push_back(path);
  } while (kst_succeeded(pfile_FindNext(find.get(), &fd)));
  // In name order, so that new parts are numbered in the order the server named them.
  std::sort(out.begin(), out.end());
  return out;
}

// The flag of id in a "Path" value: the piece after the piece equal to id (case counts).
bool FlagOf(const std::wstring& path, const std::wstring& id, int32_t* flag) {
  const std::vector<std::wstring> pieces = storeini_Split(path, L":;\r\n");
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] != id) continue;
    if (i + 1 >= pieces.size()) return false;
    *flag = text_ToInt(pieces[i + 1]);
    return true;
  }
  return false;
}

// Whether some entry of "Path" names id (the text before the entry's ":", case counts).
bool IsListed(const std::wstring& path, const std::wstring& id) {
  for (const std::wstring& entry : storeini_Split(path, L";\r\n"))
    if (entry.substr(0, entry.find(L':')) == id) return true;
  return false;
}

// The merged policy while it is built: sections and keys in first-seen order, names compared
// without case, each part laid over what is there key by key. Built in memory and written with
// one replace, so a reader meets the old whole file or the new whole file.
struct MergedPolicy {
  struct Section {
    std::wstring szName;
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    std::unordered_map<std::wstring, size_t> index;  // folded key -> keys[]
  };
  std::vector<Section> sections;
  std::unordered_map<std::wstring, size_t> index;  // folded section -> sections[]

  Section& Get(const std::wstring& name) {
    auto [it, added] = index.emplace(text_FoldCase(name), sections.size());
    if (added) sections.push_back({name, {}, {}});
    return sections[it->second];
  }
  void Set(Section& s, const std::wstring& key, const std::wstring& value) {
    auto [it, added] = s.index.emplace(text_FoldCase(key), s.keys.size());
    if (added)
      s.keys.emplace_back(key, value);
    else
      s.keys[it->second].second = value;
  }
  // Lays a part file over the model; its "Policy" section only when bWhole (the first part).
  // A part that cannot be read adds nothing.
  KstStatus Merge(const std::wstring& file, bool bWhole) {
    std::vector<std::wstring> names;
    if (qrvmcomn_ReadProfileSectionNames(file.c_str(), &names) < 0) {
      policy_Ctx().pfnLog(L"The policy part " + file + L" cannot be read; it adds nothing.");
      return KST_OK;
    }
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    for (const std::wstring& name : names) {
      if (!bWhole && text_EqualNoCase(name, L"Policy")) continue;
      kst_ignore(KstStatus(qrvmcomn_ReadProfileSection(name.c_str(), file.c_str(), &keys) < 0 ? KST_E_FAIL : KST_OK),
                 "an unreadable section adds nothing");
      Section& s = Get(name);
      for (const auto& [k, v] : keys) Set(s, k, v);
    }
    return KST_OK;
  }
  // The "SoftwareID" list: every section but "Version", "Policy", "SoftwareID" and the ones
  // with a backslash, numbered from 1 in order. A part's own "SoftwareID" section is replaced.
  void ListProducts() {
    std::vector<std::wstring> products;
    for (const Section& s : sections)
      if (s.szName.find(L'\\') == std::wstring::npos && !text_EqualNoCase(s.szName, L"Version") &&
          !text_EqualNoCase(s.szName, L"Policy") && !text_EqualNoCase(s.szName, L"SoftwareID"))
        products.push_back(s.szName);
    Section& list = Get(L"SoftwareID");
    list.keys.clear();
    list.index.clear();
    for (size_t i = 0; i < products.size(); ++i) Set(list, L"ID" + std::to_wstring(i + 1), products[i]);
  }
  // A value reads back as it stands: one that the reader would trim or unquote is quoted.
  static std::wstring Quoted(const std::wstring& v) {
    if (v.empty()) return v;
    const wchar_t f = v.front(), l = v.back();
    const bool blank = f == L' ' || f == L'\t' || l == L' ' || l == L'\t';
    const bool quoted = v.size() >= 2 && f == l && (f == L'"' || f == L'\'');
    return blank || quoted ? L"\"" + v + L"\"" : v;
  }
  std::string Text() const {
    std::wstring out;
    for (const Section& s : sections) {
      out += L"[" + s.szName + L"]\r\n";
      for (const auto& [k, v] : s.keys) out += k + L"=" + Quoted(v) + L"\r\n";
      out += L"\r\n";
    }
    return text_WideToUtf8(out);
  }
};

}  // namespace

bool policy_IsUsableID(const std::wstring& id) {
  if (id.empty() || id.size() >= POLICY_ID_CHARS) return false;
  for (wchar_t c : id)
    if (c < 0x20 || c == 0x7F || c == L':' || c == L';' || c == L',' || c == L'/' || c == L'\\')
      return false;
  return true;
}

KstStatus policy_LoadStore() {
  qvSLL2 list = Parts();
  if (!list) return KST_OK;
  for (const std::wstring& file : PartFiles(policy_Dir())) {
    std::wstring id, version;
    kst_ignore(storeini_Read(file, L"Policy", L"PolicyID", POLICY_ID_CHARS, L"", &id), "empty when missing");
    kst_ignore(storeini_Read(file, L"Policy", L"Version", POLICY_ID_CHARS, L"", &version), "empty when missing");
    qvSLL2_XInsertTail(list, NewPart(id, file, version));
  }
  return KST_OK;
}

KstStatus policy_NewPartFileName(std::wstring* out) {
  const std::wstring dir = policy_Dir();
  if (dir.empty()) return KST_E_FAIL;
  for (uint32_t n = 0; n < POLICY_PART_NAMES; ++n) {
    wchar_t name[32];
    std::swprintf(name, 32, L"plcy%04x.ini", n);
    const std::wstring path = storeini_Join(dir, name);
    if (!pfile_Exists(U8(path))) {
      *out = path;
      return KST_OK;
    }
  }
  return KST_E_FAIL;
}

KstStatus policy_MergeProfile(const std::wstring& target, const std::wstring& source) {
  if (!Exists(target)) return pfile_Copy(U8(source), U8(target), true);
  std::vector<std::wstring> sections;
  kst_ignore(qrvmcomn_ReadProfileSectionNames(source.c_str(), &sections), "an unreadable source adds nothing");
  ProfileBatch batch(target.c_str());
  for (const std::wstring& s : sections) {
    if (text_EqualNoCase(s, L"Policy")) continue;
    std::vector<std::pair<std::wstring, std::wstring>> keys;
    kst_ignore(qrvmcomn_ReadProfileSection(s.c_str(), source.c_str(), &keys), "an unreadable section adds nothing");
    for (const auto& [k, v] : keys)
      if (qrvmcomn_WriteProfileStringW(s.c_str(), k.c_str(), v.c_str(), target.c_str()) < 0)
        return KST_E_FAIL;
  }
  if (batch.End() < 0) return KST_E_FAIL;
  kst_ignore(KstStatus(qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, target.c_str())),
             "the flush only hastens what the write did");
  return KST_OK;
}

void policy_UpdatePart(PolicyPart* part, const std::wstring& incomingFile, const std::wstring& storedFile) {
  if (!part) return;
  if (!Exists(storedFile)) {
    kst_ignore(pfile_Copy(U8(incomingFile), U8(storedFile), true), "the part comes again with the next package");
    return;
  }
  std::wstring path;
  if (kst_failed(storeini_Read(policy_Ctx().pfnUnpackDir() + L"/Policy/PPath.ini", L"Policy", L"Path",
                               kUpdateRoom, L"", &path)))
    return;
  int32_t flag = 0;
  if (!FlagOf(path, part->szPolicyID, &flag)) return;
  if (flag == 0) {
    // Replaced in one rename: a reader never meets the part missing.
    kst_ignore(pfile_Copy(U8(incomingFile), U8(storedFile), true), "the old part stays");
    std::wstring version;
    if (kst_succeeded(storeini_Read(storedFile, L"Policy", L"Version", POLICY_ID_CHARS, L"", &version)))
      CopyField(part->szPartVersion, POLICY_ID_CHARS, version);
  } else {
    kst_ignore(policy_MergeProfile(storedFile, incomingFile), "the old part stays");
  }
}

KstStatus policy_ReceivePackage() {
  const PolicyContext& ctx = policy_Ctx();
  qvSLL2 list = Parts();
  const std::wstring unpack = ctx.pfnUnpackDir();
  if (!list || unpack.empty() || policy_Dir().empty()) return KST_E_FAIL;
  const std::wstring inDir = unpack + L"/Policy";
  const std::wstring inPPath = inDir + L"/PPath.ini";
  bool bChanged = false;
  if (Exists(inPPath)) kst_ignore(profile_UnicodeToAnsi(inPPath, inPPath), "read as it stands");

  for (const std::wstring& file : PartFiles(inDir)) {
    kst_ignore(profile_UnicodeToAnsi(file, file), "read as it stands");
    std::wstring id, version;
    if (kst_failed(storeini_Read(file, L"Policy", L"PolicyID", kRoom, L"NULL", &id)) ||
        kst_failed(storeini_Read(file, L"Policy", L"Version", kVersionRoom, L"", &version)))
      continue;
    if (!policy_IsUsableID(id)) {
      ctx.pfnLog(L"A policy part with an unusable PolicyID was refused: " + id.substr(0, 80));
      continue;
    }
    PartListLock lock(list);
    PolicyPart* found = nullptr;
    for (void* n = qvSLL2_XGetHead(list, 0, 0); n; n = qvLL2_XGetNext(n))
      if (id == static_cast<PolicyPart*>(n)->szPolicyID) {
        found = static_cast<PolicyPart*>(n);
        break;
      }
    if (found) {
      bChanged = true;
      policy_UpdatePart(found, file, found->szPartPath);
      continue;
    }
    std::wstring name;
    if (kst_failed(policy_NewPartFileName(&name))) {
      ctx.pfnLog(L"The policy part " + id + L" was not stored: all part file names are taken.");
      continue;
    }
    if (kst_failed(pfile_Copy(U8(file), U8(name), true))) {
      ctx.pfnLog(L"The policy part " + id + L" could not be stored.");
      continue;
    }
    qvSLL2_XInsertTail(list, NewPart(id, name, version));
    bChanged = true;
  }

  std::wstring path;
  if (!Exists(inPPath) ||
      kst_failed(storeini_Read(inPPath, L"Policy", L"Path", kRemoveRoom, L"", &path)))
    return bChanged ? KST_OK : KST_E_FAIL;
  if (kst_failed(pfile_Copy(U8(inPPath), U8(policy_PathIn(L"PPath.ini")), true)))
    return bChanged ? KST_OK : KST_E_FAIL;
  bChanged = true;

  PartListLock lock(list);
  for (void* n = qvSLL2_XGetHead(list, 0, 0); n;) {
    auto* part = static_cast<PolicyPart*>(n);
    n = qvLL2_XGetNext(n);
    if (IsListed(path, part->szPolicyID)) continue;
    qvLL2_XRemove(part);
    kst_ignore(pfile_Delete(U8(part->szPartPath)), "a stale file is only disk space; it is not listed");
    delete part;
  }
  return KST_OK;
}

KstStatus policy_BuildMerged() {
  std::lock_guard<std::mutex> guard(g_buildMutex);
  const PolicyContext& ctx = policy_Ctx();
  const std::wstring merged = ctx.pfnMergedPath();
  const std::wstring dir = policy_Dir();
  if (merged.empty() || dir.empty()) return KST_E_NOT_FOUND;  // no store known: no part list
  std::wstring path;
  KstStatus st = storeini_Read(storeini_Join(dir, L"PPath.ini"), L"Policy", L"Path", kBuildRoom, L"", &path);
  if (kst_failed(st)) {
    // No part list: no policy.
    kst_ignore(pfile_Delete(U8(merged)), "already missing");
    return st;
  }
  MergedPolicy model;
  {
    bool bFirst = true;
    qvSLL2 list = Parts();
    PartListLock lock(list);
    for (const std::wstring& entry : storeini_Split(path, L",;\r\n")) {
      const std::wstring id = entry.substr(0, entry.find(L':'));
      for (void* n = list ? qvSLL2_XGetHead(list, 0, 0) : nullptr; n && kst_succeeded(st); n = qvLL2_XGetNext(n)) {
        auto* part = static_cast<PolicyPart*>(n);
        if (!text_EqualNoCase(id, part->szPolicyID)) continue;
        // The first part is taken whole, its "Policy" section included.
        st = model.Merge(part->szPartPath, bFirst);
        bFirst = false;
      }
    }
  }
  if (kst_succeeded(st)) {
    model.ListProducts();
    // Machine variables expanded in the whole file, then one replace.
    const std::string text = pathvar_Expand(model.Text(), false, [](const std::string& name, std::string* v) {
      return kst_succeeded(pathvar_GetMachineValue(name, v, PATHVAR_FILE_ROOM));
    });
    st = pfile_ReplaceAtomic(U8(merged), text);
  }
  if (kst_succeeded(st))
    kst_ignore(KstStatus(qrvmcomn_WriteProfileStringW(nullptr, nullptr, nullptr, merged.c_str())),
               "the replace keeps the file whole; the flush only makes it durable sooner");
  else
    ctx.pfnLog(L"The merged policy could not be built; the previous one stays.");
  return st;
}

void policy_EmptyStore() {
  qvSLL2 list = Parts();
  if (!list) return;
  while (void* n = qvSLL2_XRemoveHead(list)) delete static_cast<PolicyPart*>(n);
}

std::vector<PolicyPartInfo> policy_ListParts() {
  std::vector<PolicyPartInfo> out;
  qvSLL2 list = Parts();
  if (!list) return out;
  PartListLock lock(list);
  for (void* n = qvSLL2_XGetHead(list, 0, 0); n; n = qvLL2_XGetNext(n)) {
    auto* p = static_cast<PolicyPart*>(n);
    out.push_back({p->szPolicyID, p->szPartPath, p->szPartVersion});
  }
  return out;
}
