/* A detection library of a legacy product for the tests: a product counts as installed when
   its Software ID holds "Here". */
#include <string.h>

__attribute__((visibility("default"))) int IsSoftwareInstalled(const char* softwareId) {
  return softwareId && strstr(softwareId, "Here") != NULL;
}
