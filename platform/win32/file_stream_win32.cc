// Open files read or written in parts, and the path queries (kind, canonical path, hard link,
// permission bits as far as an access list maps to them).
#include <new>

#include "platform/win32/file_win32.h"

struct PFile {
  PHandle h;
};

void PFileCloser::operator()(PFile* f) const { delete f; }

namespace {

KstStatus wrap(HANDLE raw, PFilePtr* out) {
  PHandle h(reinterpret_cast<intptr_t>(raw));
  PFile* f = new (std::nothrow) PFile{std::move(h)};
  if (!f) return KST_E_FAIL;
  out->reset(f);
  return KST_OK;
}

DWORD chunk(size_t n) { return n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n); }

}  // namespace

KstStatus pfile_Open(const std::string& path, uint32_t nFlags, PFilePtr* out) {
  out->reset();
  DWORD access = GENERIC_WRITE, disposition = 0;
  switch (nFlags & ~PFILE_OPEN_PRIVATE) {
    case PFILE_OPEN_READ: access = GENERIC_READ; disposition = OPEN_EXISTING; break;
    case PFILE_OPEN_CREATE_NEW: disposition = CREATE_NEW; break;
    // Append access alone: every write lands at the end, as one piece.
    case PFILE_OPEN_APPEND: access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE; disposition = OPEN_ALWAYS; break;
    // Emptied after the open: CREATE_ALWAYS would refuse a hidden file.
    case PFILE_OPEN_TRUNCATE: disposition = OPEN_ALWAYS; break;
    default: return KST_E_INVALID_ARG;
  }
  PfwOwnerOnly owner;
  if (nFlags & PFILE_OPEN_PRIVATE) {
    KstStatus s = pfw_MakeOwnerOnly(false, &owner);
    if (kst_failed(s)) return s;
  }
  HANDLE raw = psys_CreateFileW(pfw_Path(path).c_str(), access, kShareAll, disposition, FILE_ATTRIBUTE_NORMAL,
                                (nFlags & PFILE_OPEN_PRIVATE) ? &owner.sa : nullptr);
  if (raw == INVALID_HANDLE_VALUE) return pfw_Fail();
  if ((nFlags & ~PFILE_OPEN_PRIVATE) == PFILE_OPEN_TRUNCATE && !::SetEndOfFile(raw)) {
    KstStatus s = pfw_Fail();
    PHandle(reinterpret_cast<intptr_t>(raw)).reset();
    return s;
  }
  return wrap(raw, out);
}

KstStatus pfile_Read(PFile* f, void* buf, size_t n, size_t* pnRead) {
  *pnRead = 0;
  DWORD got = 0;
  if (!psys_ReadFile(psys_Handle(f->h), buf, chunk(n), &got)) {
    DWORD e = ::GetLastError();
    return e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE ? KST_OK : pfw_Fail(e);
  }
  *pnRead = got;
  return KST_OK;
}

KstStatus pfile_ReadAt(PFile* f, uint64_t offset, void* buf, size_t n, size_t* pnRead) {
  *pnRead = 0;
  if (offset > static_cast<uint64_t>(INT64_MAX)) return KST_E_INVALID_ARG;
  if (psys_internal_Fails(PSysCall::Read)) return pfw_Fail();
  HANDLE h = psys_Handle(f->h);
  // A read at an offset moves the position of a synchronous handle: put it back after.
  LARGE_INTEGER zero{}, pos{};
  if (!::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return pfw_Fail();
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  BOOL ok = psys_Table().ReadFile(h, buf, chunk(n), &got, &ov);
  DWORD e = ::GetLastError();
  ::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  if (!ok) return e == ERROR_HANDLE_EOF ? KST_OK : pfw_Fail(e);
  *pnRead = got;
  return KST_OK;
}

KstStatus pfile_Write(PFile* f, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    DWORD w = 0;
    if (!psys_WriteFile(psys_Handle(f->h), p, chunk(n), &w)) return pfw_Fail();
    p += w;
    n -= w;
  }
  return KST_OK;
}

KstStatus pfile_Flush(PFile* f) {
  return psys_FlushFileBuffers(psys_Handle(f->h)) ? KST_OK : pfw_Fail();
}

KstStatus pfile_Size(PFile* f, uint64_t* out) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(psys_Handle(f->h), &size)) return pfw_Fail();
  *out = static_cast<uint64_t>(size.QuadPart);
  return KST_OK;
}

KstStatus pfile_Close(PFilePtr* f) {
  // Windows reports write failures at the write or the flush, not at the close.
  f->reset();
  return KST_OK;
}

PFileKind pfile_KindOf(const std::string& path, bool bFollowLinks) {
  const std::wstring w = pfw_Path(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return PFileKind::None;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!bFollowLinks) return PFileKind::Link;
    // What the link leads to; a dangling one is nothing.
    PHandle h = pfw_OpenMeta(w, true);
    BY_HANDLE_FILE_INFORMATION info;
    if (!h.valid() || !::GetFileInformationByHandle(psys_Handle(h), &info)) return PFileKind::None;
    a = info.dwFileAttributes;
  }
  if (a & FILE_ATTRIBUTE_DIRECTORY) return PFileKind::Directory;
  if (a & FILE_ATTRIBUTE_DEVICE) return PFileKind::Other;
  return PFileKind::File;
}

KstStatus pfile_Canonical(const std::string& path, std::string* out) {
  PHandle h = pfw_OpenMeta(pfw_Path(path), true);
  if (!h.valid()) return pfw_Fail();
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(psys_Handle(h), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return pfw_Fail();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  *out = pfw_Utf8Path(buf);
  return KST_OK;
}

KstStatus pfile_HardLink(const std::string& from, const std::string& to) {
  return ::CreateHardLinkW(pfw_Path(to).c_str(), pfw_Path(from).c_str(), nullptr) ? KST_OK : pfw_Fail();
}

KstStatus pfile_GetMode(const std::string& path, uint32_t* out) {
  const std::wstring w = pfw_Path(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  uint32_t mode = pfw_IsOwnerOnly(w) ? 0600 : 0644;
  if (a & FILE_ATTRIBUTE_DIRECTORY) mode |= (mode & 044) ? 0111 : 0100;
  if (a & FILE_ATTRIBUTE_READONLY) mode &= ~0222u;
  *out = mode;
  return KST_OK;
}

KstStatus pfile_SetMode(const std::string& path, uint32_t mode) {
  if (mode & ~07777u) return KST_E_INVALID_ARG;
  const std::wstring w = pfw_Path(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  // Bits map as far as an access list goes: none for the group and others is owner-only, no
  // owner write bit is the read-only attribute; the rest has no Windows form.
  const bool dir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool ownerOnly = (mode & 077) == 0;
  if (ownerOnly != pfw_IsOwnerOnly(w)) {
    KstStatus s = pfw_SetAccess(w, ownerOnly, dir);
    if (kst_failed(s)) return s;
  }
  if (!dir) {
    DWORD want = (mode & 0200) ? (a & ~FILE_ATTRIBUTE_READONLY) : (a | FILE_ATTRIBUTE_READONLY);
    if (want != a && !::SetFileAttributesW(w.c_str(), want)) return pfw_Fail();
  }
  return KST_OK;
}

// ---- Files in folders every account may write: a reparse point at the last part is not
// followed, and the kind and link count are checked on the open handle.

KstStatus pfile_OpenUntrusted(const std::string& path, PFilePtr* out, uint64_t* pnSize, bool bWrite) {
  out->reset();
  *pnSize = 0;
  HANDLE raw = psys_CreateFileW(pfw_Path(path).c_str(), GENERIC_READ | (bWrite ? GENERIC_WRITE : 0), kShareAll,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (raw == INVALID_HANDLE_VALUE) return pfw_Fail();
  PHandle h(reinterpret_cast<intptr_t>(raw));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(raw, &info)) return pfw_Fail();
  if (::GetFileType(raw) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ||
      info.nNumberOfLinks != 1)
    return pfw_Fail(ERROR_ACCESS_DENIED);
  *pnSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return wrap(reinterpret_cast<HANDLE>(h.release()), out);
}

KstStatus pfile_ReplaceContents(PFile* f, std::string_view data) {
  HANDLE h = psys_Handle(f->h);
  size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(done);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(done) >> 32);
    DWORD w = 0;
    if (psys_internal_Fails(PSysCall::Write) ||
        !psys_Table().WriteFile(h, data.data() + done, chunk(data.size() - done), &w, &ov))
      return pfw_Fail();
    done += w;
  }
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(data.size());
  return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) ? KST_OK : pfw_Fail();
}
