// Access lists of directories: which accounts may do what in a directory and, through default
// entries, in everything made inside it later. POSIX ACLs with default entries here; a file
// system that keeps no access lists (FAT, some network mounts) is reported, never faked.
// Any thread may call.
#pragma once
#include <string>
#include <vector>

#include "common/status.h"

// The accounts a request names: "everyone" is every account (the "other" class), the
// administrators are root, the current user is this process's account, and a named account
// is looked up in the system's user database.
enum class PAclAccount { Everyone, Administrators, CurrentUser, Named };
// full: read, write and enter; read: read and enter; write: write only.
enum class PAclRight { Full, Read, Write };

struct PAclEntry {
  PAclAccount account = PAclAccount::Everyone;
  std::string name;  // for Named only
  PAclRight right = PAclRight::Read;
};

// KST_E_NOT_SUPPORTED: the file system holds no access lists.
constexpr KstStatus KST_E_NOT_SUPPORTED = kst_status(0x80070032u);

// Replaces the directory's access list and its default list with the entries, in order; an
// account named twice keeps its first right. Classes no entry names get no rights. KST_OK;
// KST_E_NOT_SUPPORTED (nothing changed); KST_E_NOT_FOUND for a missing directory or an unknown
// account name; KST_E_ACCESS_DENIED; KST_E_FAIL otherwise.
KstStatus pacl_SetDirectoryAccess(const std::string& path, const std::vector<PAclEntry>& entries);

// The access list as text ("user::rwx,group::r-x,other::r-x,default:user::rwx,..."), for
// tests and the installer's report. KST_E_NOT_SUPPORTED as above.
KstStatus pacl_Describe(const std::string& path, std::string* out);

// Sets the sticky bit of a directory every account may write into, so that an account can
// remove only its own files there.
KstStatus pacl_SetSticky(const std::string& path);
