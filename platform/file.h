// Files and directories. Paths are UTF-8 text with "/" separators (the system code page is
// UTF-8); callers holding wide paths convert with text_WideToUtf8.
// Every call returns a KstStatus-style result or a plain value as its comment says; none throws.
#pragma once
#include <cstdint>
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
// (else 0644). Creates nothing but the file: the directory must exist.
KstStatus pfile_ReplaceAtomic(const std::string& path, std::string_view data);
