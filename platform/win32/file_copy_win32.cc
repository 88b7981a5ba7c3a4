// Copies, moves and reserved temporary names. A copy reads and writes through the call table
// (so its failures can be caused), and a replacing copy goes through a temporary file beside
// the target that is moved over it.
#include <cstdio>
#include <vector>

#include "common/text.h"
#include "platform/win32/file_win32.h"

namespace {

PHandle open_handle(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                    LPSECURITY_ATTRIBUTES sa = nullptr) {
  HANDLE h = psys_CreateFileW(path.c_str(), access, share, disposition, FILE_ATTRIBUTE_NORMAL, sa);
  return PHandle(h == INVALID_HANDLE_VALUE ? PHandle::kInvalid : reinterpret_cast<intptr_t>(h));
}

// Copies the data of `in` into `out`, then gives `out` the attributes and write time of the
// source and flushes it.
bool copy_handle(HANDLE in, HANDLE out, const BY_HANDLE_FILE_INFORMATION& src) {
  std::vector<char> buf(65536);
  for (;;) {
    DWORD got = 0;
    if (!psys_ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got)) return false;
    if (got == 0) break;
    for (DWORD done = 0; done < got;) {
      DWORD w = 0;
      if (!psys_WriteFile(out, buf.data() + done, got - done, &w)) return false;
      done += w;
    }
  }
  FILE_BASIC_INFO basic{};
  basic.LastWriteTime.LowPart = src.ftLastWriteTime.dwLowDateTime;
  basic.LastWriteTime.HighPart = static_cast<LONG>(src.ftLastWriteTime.dwHighDateTime);
  basic.LastAccessTime.LowPart = src.ftLastAccessTime.dwLowDateTime;
  basic.LastAccessTime.HighPart = static_cast<LONG>(src.ftLastAccessTime.dwHighDateTime);
  basic.FileAttributes = src.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  return psys_FlushFileBuffers(out) && ::SetFileInformationByHandle(out, FileBasicInfo, &basic, sizeof basic);
}

}  // namespace

KstStatus pfile_Copy(const std::string& from, const std::string& to, bool bReplace) {
  const std::wstring wfrom = pfw_Path(from), wto = pfw_Path(to);
  PHandle in = open_handle(wfrom, GENERIC_READ, kShareAll, OPEN_EXISTING);
  if (!in.valid()) return pfw_Fail();
  BY_HANDLE_FILE_INFORMATION src;
  if (!::GetFileInformationByHandle(psys_Handle(in), &src)) return pfw_Fail();
  if (src.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return pfw_Fail(ERROR_DIRECTORY);
  const bool bPrivate = pfw_IsOwnerOnly(wfrom);
  PfwOwnerOnly owner;
  if (bPrivate) {
    KstStatus s = pfw_MakeOwnerOnly(false, &owner);
    if (kst_failed(s)) return s;
  }

  PHandle existing = pfw_OpenMeta(wto);
  if (existing.valid()) {
    if (!bReplace) return pfw_Fail(ERROR_FILE_EXISTS);
    // Copying onto itself would otherwise empty the file before reading it.
    BY_HANDLE_FILE_INFORMATION dst;
    if (::GetFileInformationByHandle(psys_Handle(existing), &dst) &&
        dst.dwVolumeSerialNumber == src.dwVolumeSerialNumber && dst.nFileIndexHigh == src.nFileIndexHigh &&
        dst.nFileIndexLow == src.nFileIndexLow)
      return KST_OK;
    if (dst.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return pfw_Fail(ERROR_DIRECTORY);
    existing.reset();
  }

  if (!bReplace) {
    PHandle out = open_handle(wto, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, bPrivate ? &owner.sa : nullptr);
    if (!out.valid()) return pfw_Fail();
    if (!copy_handle(psys_Handle(in), psys_Handle(out), src)) {
      DWORD e = ::GetLastError();
      out.reset();
      ::SetFileAttributesW(wto.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(wto.c_str());
      return pfw_Fail(e);
    }
    return KST_OK;
  }

  // Replace through a temporary file beside the target, so readers see old or new only.
  std::wstring wtmp;
  PHandle out = pfw_CreateBeside(wto, bPrivate ? &owner.sa : nullptr, &wtmp);
  if (!out.valid()) return pfw_Fail();
  bool ok = out.valid() && copy_handle(psys_Handle(in), psys_Handle(out), src);
  DWORD e = ::GetLastError();
  out.reset();
  if (!ok || !psys_MoveFileExW(wtmp.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (ok) e = ::GetLastError();
    ::SetFileAttributesW(wtmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wtmp.c_str());
    return pfw_Fail(e);
  }
  return KST_OK;
}

KstStatus pfile_Move(const std::string& from, const std::string& to, bool bReplace) {
  // Across volumes the system copies a file and removes the source; a directory stays on its
  // volume (ERROR_NOT_SAME_DEVICE), as on POSIX.
  DWORD flags = MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH | (bReplace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!psys_MoveFileExW(pfw_Path(from).c_str(), pfw_Path(to).c_str(), flags)) return pfw_Fail();
  return KST_OK;
}

KstStatus pfile_MakeTempName(const std::string& dir, std::string_view prefix, uint32_t nUnique,
                             std::string* outPath) {
  outPath->clear();
  // The first three characters, not bytes: a UTF-8 sequence is never cut.
  std::string pre = text_WideToUtf8(text_Utf8ToWide(prefix).substr(0, 3));
  std::string base = dir.empty() ? std::string(".") : dir;
  if (base.back() != '/' && base.back() != '\\') base += '/';
  base += pre;
  char hex[8];
  if (nUnique != 0) {
    snprintf(hex, sizeof hex, "%X", nUnique & 0xFFFFu);
    *outPath = base + hex + ".tmp";
    return KST_OK;
  }
  PfwOwnerOnly owner;
  KstStatus s = pfw_MakeOwnerOnly(false, &owner);
  if (kst_failed(s)) return s;
  uint64_t now = ::GetTickCount64();
  uint32_t start = static_cast<uint32_t>(now ^ (now >> 16) ^ ::GetCurrentProcessId()) & 0xFFFFu;
  for (uint32_t i = 0; i < 0xFFFFu; ++i) {
    uint32_t n = (start + i) % 0xFFFFu + 1;  // 1..0xFFFF, every number once
    snprintf(hex, sizeof hex, "%X", n);
    std::string path = base + hex + ".tmp";
    PHandle f = open_handle(pfw_Path(path), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, &owner.sa);
    if (f.valid()) {
      *outPath = std::move(path);
      return KST_OK;
    }
    DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return pfw_Fail(e);
  }
  return pfw_Fail(ERROR_FILE_EXISTS);
}
