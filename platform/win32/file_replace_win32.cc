// Replacement from parts and flushing: the new version is written to a temporary file beside
// the target, stamped with the fine clock, given the target's attributes and access list,
// flushed when asked (or when nothing older can stand in for it) and moved over the target.
#include "platform/win32/file_win32.h"

namespace {

bool write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!psys_WriteFile(h, data.data(), chunk, &done)) return false;
    data.remove_prefix(done);
  }
  return true;
}

}  // namespace

KstStatus pfile_ReplaceAtomicParts(const std::string& path, std::span<const std::string_view> parts,
                                   uint32_t nFlags, PFileIdentity* outId) {
  const bool bSync = (nFlags & PFILE_REPLACE_SYNC) != 0;
  const std::wstring target = pfw_Path(path);
  const DWORD old = ::GetFileAttributesW(target.c_str());
  const bool bExisted = old != INVALID_FILE_ATTRIBUTES;
  if (bExisted) {
    // A read-only file stays as it is: the move would need only the folder's permission.
    if (old & FILE_ATTRIBUTE_READONLY) return pfw_Fail(ERROR_ACCESS_DENIED);
    if (old & FILE_ATTRIBUTE_DIRECTORY) return pfw_Fail(ERROR_ACCESS_DENIED);
    HANDLE probe = psys_CreateFileW(target.c_str(), FILE_WRITE_DATA, kShareAll, OPEN_EXISTING, 0);
    if (probe == INVALID_HANDLE_VALUE) return pfw_Fail();
    PHandle(reinterpret_cast<intptr_t>(probe)).reset();
  }
  const bool bPrivate = (nFlags & PFILE_REPLACE_PRIVATE) || (bExisted && pfw_IsOwnerOnly(target));

  PfwOwnerOnly owner;
  if (bPrivate) {
    KstStatus s = pfw_MakeOwnerOnly(false, &owner);
    if (kst_failed(s)) return s;
  }
  const DWORD keep = bExisted ? (old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED))
                              : 0;
  // In the target's folder, so the move stays on one volume.
  std::wstring tmp;
  PHandle f = pfw_CreateBeside(target, bPrivate ? &owner.sa : nullptr, &tmp);
  if (!f.valid()) return pfw_Fail();
  HANDLE raw = psys_Handle(f);

  bool ok = true;
  for (std::string_view p : parts)
    if (!(ok = write_all(raw, p))) break;
  if (ok) {
    FILE_BASIC_INFO basic{};
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    basic.LastWriteTime.LowPart = now.dwLowDateTime;
    basic.LastWriteTime.HighPart = static_cast<LONG>(now.dwHighDateTime);
    basic.FileAttributes = keep;  // 0 leaves the attributes alone
    ok = ::SetFileInformationByHandle(raw, FileBasicInfo, &basic, sizeof basic) &&
         ((!bSync && bExisted) || psys_FlushFileBuffers(raw));
  }
  if (!ok || !psys_MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    f.reset();
    ::DeleteFileW(tmp.c_str());
    return pfw_Fail(e);
  }
  if (!outId) return KST_OK;
  // The moved file's own identity, read through the handle that wrote it; the volume from its
  // name (Wine gives no volume serial for a handle whose name changed).
  KstStatus s = pfw_Identity(raw, outId);
  if (kst_failed(s)) return s;
  PHandle named = pfw_OpenMeta(target);
  PFileIdentity byName;
  if (named.valid() && kst_succeeded(pfw_Identity(psys_Handle(named), &byName))) outId->nDevice = byName.nDevice;
  return KST_OK;
}

KstStatus pfile_SyncFile(const std::string& path) {
  HANDLE raw = psys_CreateFileW(pfw_Path(path).c_str(), GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
  if (raw == INVALID_HANDLE_VALUE) return pfw_Fail();
  PHandle f(reinterpret_cast<intptr_t>(raw));
  // The folder's entry needs no flush of its own: the file system journals the rename.
  if (!psys_FlushFileBuffers(raw)) return pfw_Fail();
  return KST_OK;
}
