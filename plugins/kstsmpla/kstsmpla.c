/* Sample product "KstSmplA1300": a plugin of the 8-bit interface (it does not export
 * KSPLUGIN_IsInterfaceUnicode). It reports a few properties, reads policy values in which the
 * agent expands variables such as <SOFTWARE_INSTALLED_DIR> and <ALL_FIXED_DISKS>, and runs a
 * task without monitoring: the task is done when its call returns. */
#include <stdio.h>
#include <string.h>

#include "kestrane/plugin.h"

KSPLUGIN_VERSION("1.3.0.0");

static void report(const char* path, const char* what, const char* key, const char* value) {
  if (!path[0]) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s %s=%s\n", what, key, value);
  fclose(f);
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_IsSoftwareInstalled(void) { return 1; }

KSPLUGIN_EXPORT int32_t KSPLUGIN_GetProperties(const char* id, KsSetPropertyA set) {
  int32_t build = 1300;
  return set(id, "Status", "Edition", "8-bit sample", KSPLUGIN_TYPE_STRING, 0) &&
                 set(id, "Status", "Build", &build, KSPLUGIN_TYPE_INT32, 0)
             ? 1
             : 0;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_EnforcePolicy(const char* id, KsGetPolicyValueA get) {
  static const char* const kKeys[] = {"LogFolder", "ScanTarget", "Message"};
  char file[512], value[1024];
  int32_t size = sizeof file;
  if (!get(id, "Settings", "ReportFile", file, KSPLUGIN_TYPE_STRING, &size)) file[0] = 0;
  for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
    size = sizeof value;
    if (get(id, "Settings", kKeys[i], value, KSPLUGIN_TYPE_STRING, &size))
      report(file, "policy", kKeys[i], value);
  }
  return 1;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_EnforceTask(const char* id, const char* task,
                                             KsGetTaskSettingA get, uint32_t* cookie) {
  (void)cookie;  /* not monitored: no cookie */
  char file[512], target[1024];
  int32_t size = sizeof file;
  if (!get(id, task, "Settings", "ReportFile", file, KSPLUGIN_TYPE_STRING, &size)) file[0] = 0;
  size = sizeof target;
  if (!get(id, task, "Settings", "Target", target, KSPLUGIN_TYPE_STRING, &size)) target[0] = 0;
  report(file, "task", "Target", target);
  return 1;
}
