// POSIX ACLs through libacl: the owner, owning group and other classes plus named users, with
// the mask the named entries need, set as the access list and as the default list.
#include <acl/libacl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/acl.h"

namespace {

// Frees the list on every return path. AddEntry gets the address of `a` because acl_create_entry
// may move the list and update the pointer.
struct AclOwner {
  acl_t a = nullptr;
  ~AclOwner() {
    if (a) acl_free(a);
  }
};

// Read includes execute, since a directory must be searchable for its entries to be reached. A
// Read value leaves the switch and takes the final return.
acl_perm_t PermBits(PAclRight r) {
  switch (r) {
    case PAclRight::Full: return ACL_READ | ACL_WRITE | ACL_EXECUTE;
    case PAclRight::Write: return ACL_WRITE;
    case PAclRight::Read: break;
  }
  return ACL_READ | ACL_EXECUTE;
}

KstStatus FromErrno(int e) {
  switch (e) {
    case ENOTSUP: return KST_E_NOT_SUPPORTED;
    case ENOENT: case ENOTDIR: return KST_E_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return KST_E_ACCESS_DENIED;
    default: return KST_E_FAIL;
  }
}

// Appends one entry with exactly `bits`. The qualifier is used for ACL_USER alone; the other tags
// name no account, so callers pass 0. The permission set is cleared before the wanted bits are
// added.
bool AddEntry(acl_t* acl, acl_tag_t tag, uid_t qualifier, acl_perm_t bits) {
  acl_entry_t e;
  acl_permset_t ps;
  if (acl_create_entry(acl, &e) != 0 || acl_set_tag_type(e, tag) != 0) return false;
  if (tag == ACL_USER && acl_set_qualifier(e, &qualifier) != 0) return false;
  if (acl_get_permset(e, &ps) != 0 || acl_clear_perms(ps) != 0) return false;
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
    if ((bits & p) && acl_add_perm(ps, p) != 0) return false;
  return acl_set_permset(e, ps) == 0;
}

}  // namespace

// Collects one right per uid, builds a single list from them and sets it twice: as the access list
// of the directory itself and as the default list that new entries in it inherit. What the
// directory had before is replaced, not merged.
KstStatus pacl_SetDirectoryAccess(const std::string& path, const std::vector<PAclEntry>& entries) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return KST_E_NOT_FOUND;
  // One right per account: the owner's class for the directory's owner, named users for the
  // rest; "everyone" is the group and other classes (the owning group is part of everyone).
  std::map<uid_t, acl_perm_t> users;
  bool bOther = false;
  acl_perm_t other = 0;
  for (const PAclEntry& e : entries) {
    uid_t uid = 0;
    switch (e.account) {
      case PAclAccount::Everyone:
        // The first entry for everyone wins; later ones are ignored.
        if (!bOther) other = PermBits(e.right), bOther = true;
        continue;
      case PAclAccount::Administrators: uid = 0; break;
      case PAclAccount::CurrentUser: uid = geteuid(); break;
      case PAclAccount::Named: {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        // An unknown name is not an error to getpwnam_r: it returns 0 with a null result, so both
        // are tested.
        if (getpwnam_r(e.name.c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) return KST_E_NOT_FOUND;
        uid = res->pw_uid;
        break;
      }
    }
    // emplace keeps the first right given for a uid. Run as root, Administrators Full followed by
    // CurrentUser Read both mean uid 0, and Full stays.
    users.emplace(uid, PermBits(e.right));
  }
  AclOwner acl;
  // The 4 entries beyond the users are owner, owning group, other and mask.
  acl.a = acl_init(static_cast<int>(users.size()) + 4);
  if (!acl.a) return KST_E_FAIL;
  auto owner = users.find(st.st_uid);
  // The mask caps the owning group and the named users, so it must hold the union of their rights.
  // With everyone at Read (r-x) and one named user at Write (-w-) it becomes rwx.
  acl_perm_t mask = other;
  bool ok = AddEntry(&acl.a, ACL_USER_OBJ, 0, owner != users.end() ? owner->second : 0) &&
            AddEntry(&acl.a, ACL_GROUP_OBJ, 0, other) && AddEntry(&acl.a, ACL_OTHER, 0, other);
  for (const auto& [uid, bits] : users) {
    if (!ok) break;
    // The directory's owner already has its right in the ACL_USER_OBJ entry.
    if (uid == st.st_uid) continue;
    ok = AddEntry(&acl.a, ACL_USER, uid, bits);
    mask |= bits;
  }
  if (ok) ok = AddEntry(&acl.a, ACL_MASK, 0, mask);
  if (!ok) return KST_E_FAIL;
  if (acl_valid(acl.a) != 0) return KST_E_FAIL;
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.a) != 0) return FromErrno(errno);
  if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl.a) != 0) return FromErrno(errno);
  return KST_OK;
}

KstStatus pacl_Describe(const std::string& path, std::string* out) {
  std::string text;
  for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
    AclOwner acl;
    acl.a = acl_get_file(path.c_str(), type);
    if (!acl.a) return FromErrno(errno);
    char* t = acl_to_any_text(acl.a, type == ACL_TYPE_DEFAULT ? "default:" : nullptr, ',',
                              TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    if (!t) return KST_E_FAIL;
    // A directory without a default list yields empty text, which must not add a comma.
    if (*t) text += (text.empty() ? "" : ",") + std::string(t);
    acl_free(t);
  }
  *out = text;
  return KST_OK;
}

KstStatus pacl_SetSticky(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FromErrno(errno);
  // The mask drops the file type bits and keeps the existing mode: 0755 becomes 01755.
  if (chmod(path.c_str(), (st.st_mode & 07777) | S_ISVTX) != 0) return FromErrno(errno);
  return KST_OK;
}
