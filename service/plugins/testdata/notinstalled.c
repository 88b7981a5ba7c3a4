/* A plugin whose product says it is not installed. */
#include "kestrane/plugin.h"
KSPLUGIN_EXPORT int32_t KSPLUGIN_IsSoftwareInstalled(void) { return 0; }
KSPLUGIN_EXPORT int32_t KSPLUGIN_GetProperties(const char* id, KsSetPropertyA set) {
  return set(id, "Status", "Seen", "yes", KSPLUGIN_TYPE_STRING, 0);
}
