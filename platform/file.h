// Files and directories. Paths are UTF-8 text with "/" separators (the system code page is
// UTF-8); callers holding wide paths convert with text_WideToUtf8.
// Every call returns a KstStatus-style result or a plain value as its comment says; none throws.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/status.h"

// What identifies one version of a file: the profile engine's cache compares all of these to
// know that a file did not change since it was parsed.
struct PFileIdentity {
  uint64_t nDevice = 0;
  uint64_t nInode = 0;
  uint64_t nSize = 0;
  int64_t nChangeTimeNs = 0;  // status change time (ctime), nanoseconds
  int64_t nModifyTimeNs = 0;  // modification time (mtime), nanoseconds
  bool operator==(const PFileIdentity&) const = default;
};

// KST_OK and the identity; KST_E_NOT_FOUND when the path does not exist; KST_E_FAIL otherwise.
KstStatus pfile_Stat(const std::string& path, PFileIdentity* out);

// Reads the whole file. KST_E_NOT_FOUND when missing.
KstStatus pfile_ReadAll(const std::string& path, std::string* out);

// Replaces the file's contents so that no reader ever sees it half-written, also after a crash:
// writes a temporary file in the same directory, flushes it to disk, renames it over the
// target and flushes the directory. The target keeps its permission bits when it existed
// (else 0644). A target that is read-only (PFILE_ATTR_READONLY, or one this account may not
// write) is refused with KST_E_ACCESS_DENIED and stays as it was. Creates nothing but the
// file: the directory must exist.
KstStatus pfile_ReplaceAtomic(const std::string& path, std::string_view data);

// ---------------------------------------------------------------------------------------------
// Failures below map the system error: KST_E_NOT_FOUND (missing path or parent),
// KST_E_ACCESS_DENIED, KST_E_EXISTS, KST_E_INVALID_ARG, else KST_E_FAIL. The system's own error
// number of the calling thread's last failed call stays readable through pfile_LastError.

// File attributes in the bit values callers know from the record of a directory search.
constexpr uint32_t PFILE_ATTR_READONLY = 0x01;   // no write permission bit is set
constexpr uint32_t PFILE_ATTR_HIDDEN = 0x02;     // the name starts with '.' ("." and ".." excepted)
constexpr uint32_t PFILE_ATTR_DIRECTORY = 0x10;
constexpr uint32_t PFILE_ATTR_NORMAL = 0x80;     // given alone, when no other bit applies

// One entry of a directory search. Times are seconds since 1970-01-01 00:00 UTC (64-bit).
// The creation time is the file system's birth time where it keeps one, else the write time.
struct PFileFindData {
  uint32_t nAttributes = 0;
  int64_t tCreation = 0;
  int64_t tAccess = 0;
  int64_t tWrite = 0;
  uint64_t nSize = 0;   // 0 for directories
  std::string szName;   // the name alone, without the directory
};

// Windows wildcard rule, without regard to case: '*' any run of characters, '?' one character;
// a trailing ".*" also matches names without a dot (so "*.*" matches every name) and a
// trailing "." matches only names without a dot.
bool pfile_MatchWildcard(std::wstring_view pattern, std::wstring_view name);

// A directory search: pattern = directory + "/" + wildcard ("dir/*.ini"); without "/" the
// directory is the current one. "." and ".." come back like any name when the wildcard
// matches them ("*", "*.*", ".*"), as on Windows; callers walking a tree skip them.
// pfile_FindFirst gives KST_OK with the first entry and a handle that the caller closes with
// pfile_FindClose (or owns with PFileFindPtr); KST_E_NOT_FOUND (handle null) when nothing
// matches or the directory is missing. pfile_FindNext gives KST_E_NO_MORE_ITEMS at the end.
// A handle is used by one thread at a time. *out is unspecified on failure.
struct PFileFind;
KstStatus pfile_FindFirst(const std::string& pattern, PFileFind** handle, PFileFindData* out);
KstStatus pfile_FindNext(PFileFind* handle, PFileFindData* out);
void pfile_FindClose(PFileFind* handle);  // null is allowed
struct PFileFindCloser {
  void operator()(PFileFind* h) const { pfile_FindClose(h); }
};
using PFileFindPtr = std::unique_ptr<PFileFind, PFileFindCloser>;

// A unique temporary file name in `dir`: the first three characters of `prefix`, a
// hexadecimal number (upper case, 1 to 4 digits) and ".tmp". With nUnique 0 the call picks
// numbers until it creates a new empty file (O_EXCL, mode 0600), so the name is reserved for
// the caller; with a non-zero nUnique (low 16 bits used) it only forms the name and creates
// nothing. *outPath holds the full path on success and is cleared on failure.
KstStatus pfile_MakeTempName(const std::string& dir, std::string_view prefix, uint32_t nUnique,
                             std::string* outPath);

// Copies the contents, the permission bits and the write time. With bReplace false the call
// fails with KST_E_EXISTS when `to` exists; with bReplace true `to` is replaced atomically
// (never seen half-written). Copying a file onto itself succeeds and changes nothing.
KstStatus pfile_Copy(const std::string& from, const std::string& to, bool bReplace);

// Renames or moves a file or directory; across file systems a file is copied and the source
// removed. With bReplace false an existing target gives KST_E_EXISTS.
KstStatus pfile_Move(const std::string& from, const std::string& to, bool bReplace);

// Attributes as in PFileFindData. Setting honours PFILE_ATTR_READONLY only: set clears every
// write bit, clear gives the owner the write bit back; the other bits are ignored.
KstStatus pfile_GetAttributes(const std::string& path, uint32_t* out);
KstStatus pfile_SetAttributes(const std::string& path, uint32_t nAttributes);
// Leaves a file (0600) or a directory (0700) to its owner alone.
KstStatus pfile_SetOwnerOnly(const std::string& path);

KstStatus pfile_Delete(const std::string& path);          // a file or link; not a directory
KstStatus pfile_CreateDir(const std::string& path);       // one level; KST_E_EXISTS if present
KstStatus pfile_CreateDirs(const std::string& path);      // with parents; KST_OK if present
KstStatus pfile_RemoveDir(const std::string& path);       // an empty directory
// Removes the directory with everything in it. Symbolic links are removed, never followed,
// so a link inside the tree cannot lead the removal outside it. A file or link at `path` is
// removed itself; KST_OK when nothing is there. Goes on past entries it cannot remove and
// returns the first failure.
KstStatus pfile_DeleteTree(const std::string& path);
// The same for the contents only: the directory itself stays.
KstStatus pfile_DeleteContents(const std::string& path);

bool pfile_Exists(const std::string& path);        // follows links
bool pfile_IsDirectory(const std::string& path);   // follows links

// The running program's own file (from /proc/self/exe) and the directory holding it.
KstStatus pfile_GetProgramPath(std::string* out);
KstStatus pfile_GetProgramDir(std::string* out);

// Space of the file system that holds `path`, in bytes: its size, all free bytes, and the free
// bytes this process may use.
struct PFileSpace {
  uint64_t nTotal = 0;
  uint64_t nFree = 0;
  uint64_t nAvailable = 0;
};
KstStatus pfile_GetSpace(const std::string& path, PFileSpace* out);

// The system error number of this thread's last failed pfile_ call (0 when none failed), and
// the system's text for an error number.
int pfile_LastError();
std::string pfile_ErrorText(int nError);

// ---------------------------------------------------------------------------------------------
// Replacement with a choice of durability, and locks between processes (file_replace_posix.cc,
// file_lock_posix.cc). Failures map the system error as above.

constexpr uint32_t PFILE_REPLACE_SYNC = 0x01;  // flush file and directory before returning
// The new file is the owner's alone (0600) whatever the old one's bits: for files that hold
// secrets. It is never readable by another account at any moment.
constexpr uint32_t PFILE_REPLACE_PRIVATE = 0x02;

// pfile_ReplaceAtomic (a read-only target refused alike) for data given in parts (written with one gathered write, no joining
// copy) and a choice of durability. Readers see the old or the new file, never a part of one.
// With PFILE_REPLACE_SYNC the call flushes the file before the rename and the directory after
// it, so the new file is on disk when the call returns. Without it, a file that replaces an
// existing one is not flushed: after a crash the old or the new version is there on file
// systems that write a replacing file's data before the rename (ext4 with its default
// auto_da_alloc, btrfs); recent writes may be lost. A file that did not exist yet is flushed
// before the rename in both modes, since no such ordering covers it.
// The new file's modification time is the fine clock's time of the write, so two versions
// written within one tick of the coarse file time stamps still differ in identity.
// *outId (may be null) gets the new file's identity on success; it is unspecified on failure.
KstStatus pfile_ReplaceAtomicParts(const std::string& path, std::span<const std::string_view> parts,
                                   uint32_t nFlags, PFileIdentity* outId);

// Flushes a file and its directory to disk. KST_E_NOT_FOUND when the file is missing.
KstStatus pfile_SyncFile(const std::string& path);

constexpr uint32_t PFILE_WAIT_INFINITE = 0xFFFFFFFFu;

// An exclusive lock on `path` between processes and between threads: a flock on the directory
// that holds the file. No side file is made, so listings of the directory see only the files
// themselves (a "plcy*.*" search must not find lock files); the price is that writers of
// different files in one directory wait for each other, which is fine for short writes.
// The lock ends when its owner is destroyed or its process ends; a child made by fork without
// exec shares its parent's lock (the descriptor is closed on exec).
struct PFileLock;
struct PFileLockReleaser {
  void operator()(PFileLock* l) const;
};
using PFileLockPtr = std::unique_ptr<PFileLock, PFileLockReleaser>;

// Waits up to nTimeoutMs (0: one attempt; PFILE_WAIT_INFINITE: no limit) for the lock.
// KST_OK with *out owning the lock; KST_E_BUSY when another holder kept it past the time-out;
// KST_E_NOT_FOUND when the directory is missing; else the system error. *out is null on failure.
KstStatus pfile_LockExclusive(const std::string& path, uint32_t nTimeoutMs, PFileLockPtr* out);

// ---------------------------------------------------------------------------------------------
// Open files read or written in parts, and the path queries other modules need
// (file_stream_posix.cc). Failures map the system error as above. An open file is used by one
// thread at a time.

constexpr uint32_t PFILE_OPEN_READ = 0x01;        // read an existing file
constexpr uint32_t PFILE_OPEN_CREATE_NEW = 0x02;  // write a new file; KST_E_EXISTS when one is there
constexpr uint32_t PFILE_OPEN_APPEND = 0x04;      // write at the end, creating the file when missing
constexpr uint32_t PFILE_OPEN_TRUNCATE = 0x08;    // write from empty, creating the file when missing
constexpr uint32_t PFILE_OPEN_PRIVATE = 0x10;     // a file this call creates is for its owner only

struct PFile;
struct PFileCloser {
  void operator()(PFile* f) const;
};
using PFilePtr = std::unique_ptr<PFile, PFileCloser>;

// Opens `path` with one of READ, CREATE_NEW, APPEND or TRUNCATE (PRIVATE may be added). A file
// created gets mode 0600 with PRIVATE, else 0644 (less the process's umask). Links are
// followed. *out only on KST_OK.
KstStatus pfile_Open(const std::string& path, uint32_t nFlags, PFilePtr* out);

// Reads up to n bytes from the current position; *pnRead is 0 at the end of the file.
KstStatus pfile_Read(PFile* f, void* buf, size_t n, size_t* pnRead);
// Reads up to n bytes at `offset`, leaving the current position alone.
KstStatus pfile_ReadAt(PFile* f, uint64_t offset, void* buf, size_t n, size_t* pnRead);
// Writes all n bytes (with APPEND each call lands at the end as one piece).
KstStatus pfile_Write(PFile* f, const void* data, size_t n);
// Flushes the file's data to disk.
KstStatus pfile_Flush(PFile* f);
KstStatus pfile_Size(PFile* f, uint64_t* out);
// Closes the file and reports a failure the close reveals (a write the system could not
// finish). *f is empty afterwards whatever the result.
KstStatus pfile_Close(PFilePtr* f);

enum class PFileKind { None, File, Directory, Link, Other };
// What is at `path` (None when nothing is, or it cannot be looked at). With bFollowLinks false
// a symbolic link is Link, else what it leads to.
PFileKind pfile_KindOf(const std::string& path, bool bFollowLinks);
// The absolute path with every link, "." and ".." resolved. KST_E_NOT_FOUND when a part is
// missing.
KstStatus pfile_Canonical(const std::string& path, std::string* out);
// A second name for the file `from`; KST_E_EXISTS when `to` exists.
KstStatus pfile_HardLink(const std::string& from, const std::string& to);
// The permission bits in the POSIX form (0644); a backend without them gives 0600 for files
// only their owner may open and 0644 otherwise.
KstStatus pfile_GetMode(const std::string& path, uint32_t* out);
// Sets the permission bits (07777 at most); a backend without them accepts and ignores it.
KstStatus pfile_SetMode(const std::string& path, uint32_t mode);

// ---------------------------------------------------------------------------------------------
// Files in a folder that every account may write (file_stream_posix.cc): what is found there
// is never followed elsewhere.

// Opens `path` for reading only when it is a regular file with one name: a link at its last
// part is not followed, and a FIFO or device is refused without waiting for a writer.
// KST_OK with *out open and *pnSize its size; KST_E_NOT_FOUND when nothing is there;
// KST_E_ACCESS_DENIED for a link, a FIFO, a device, a directory or a file with more than one
// name; else the system error. *out only on KST_OK.
// bWrite opens it for writing too (pfile_ReplaceContents).
KstStatus pfile_OpenUntrusted(const std::string& path, PFilePtr* out, uint64_t* pnSize, bool bWrite = false);
// Replaces the contents of a file open for writing with `data`, through that descriptor: the
// data from its start, then the length cut to it. Not atomic: a crash in between can leave a
// mix of old and new bytes.
KstStatus pfile_ReplaceContents(PFile* f, std::string_view data);
