// POSIX backend of platform/family.h.
#include <sys/stat.h>

#include <cstdlib>
#include <strings.h>

#include "platform/family.h"

// Chooses between two families: a setting of "nt" or "9x", in any letter case, wins; otherwise the
// presence of systemd's runtime directory decides.
bool family_Decide(const char* setting, bool bServiceManager) {
  if (setting) {
    if (::strcasecmp(setting, "nt") == 0) return true;
    if (::strcasecmp(setting, "9x") == 0) return false;
  }
  return bServiceManager;
}

bool family_IsNT() {
  struct stat st;
  bool manager = ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  return family_Decide(std::getenv("KST_FAMILY"), manager);
}
