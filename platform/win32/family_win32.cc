// Windows backend of platform/family.h: the NT family has its service manager always; the
// setting KST_FAMILY=9x makes the agent behave as on the 95 family (a plain program).
#include <cstdlib>
#include <cstring>

#include "platform/family.h"

bool family_Decide(const char* setting, bool bServiceManager) {
  if (setting) {
    if (_stricmp(setting, "nt") == 0) return true;
    if (_stricmp(setting, "9x") == 0) return false;
  }
  return bServiceManager;
}

bool family_IsNT() { return family_Decide(std::getenv("KST_FAMILY"), true); }
