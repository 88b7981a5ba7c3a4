// The lock between processes on a file's folder: LockFileEx on a lock file named after the
// folder. A folder cannot be locked itself, and a file inside it would show in its listings,
// so the lock files live in the runtime directory ("locks/<hash of the folder>.lock").
// A lock belongs to its handle: another handle, in this process or another, waits; the lock
// ends when the handle closes or its process ends.
#include <chrono>
#include <new>
#include <thread>

#include "common/text.h"
#include "platform/runtime_dir.h"
#include "platform/win32/file_win32.h"

struct PFileLock {
  PHandle file;  // closing it ends the lock
};

void PFileLockReleaser::operator()(PFileLock* l) const { delete l; }

namespace {

// The folder's full path, folded, so that every spelling of one folder names one lock.
uint64_t folder_hash(const std::wstring& dir) {
  std::wstring full(32768, L'\0');
  DWORD n = ::GetFullPathNameW(dir.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(n && n < full.size() ? n : 0);
  if (full.empty()) full = dir;
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (wchar_t c : text_FoldCase(full)) {
    h ^= static_cast<uint16_t>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

KstStatus pfile_LockExclusive(const std::string& path, uint32_t nTimeoutMs, PFileLockPtr* out) {
  out->reset();
  const std::wstring dir = pfw_Path(pfw_DirOf(path));
  DWORD a = ::GetFileAttributesW(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return pfw_Fail();
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return pfw_Fail(ERROR_PATH_NOT_FOUND);

  std::string run;
  KstStatus s = prt_GetRuntimeDir(&run);
  if (kst_failed(s)) return s;
  s = pfile_CreateDirs(run + "/locks");
  if (kst_failed(s)) return s;
  char name[32];
  snprintf(name, sizeof name, "%016llX.lock", static_cast<unsigned long long>(folder_hash(dir)));
  HANDLE raw = psys_CreateFileW(pfw_Path(run + "/locks/" + name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (raw == INVALID_HANDLE_VALUE) return pfw_Fail();
  PHandle f(reinterpret_cast<intptr_t>(raw));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    OVERLAPPED ov{};
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (nTimeoutMs == PFILE_WAIT_INFINITE ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (::LockFileEx(raw, flags, 0, 1, 0, &ov)) break;
    DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return pfw_Fail(e);
    if (std::chrono::steady_clock::now() >= deadline) return KST_E_BUSY;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(2)) pause *= 2;
  }
  PFileLock* l = new (std::nothrow) PFileLock{std::move(f)};
  if (!l) return KST_E_FAIL;
  out->reset(l);
  return KST_OK;
}
