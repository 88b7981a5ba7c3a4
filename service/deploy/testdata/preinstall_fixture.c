/* A preinstall library for the tests: records its two arguments, one a line, in the file that
   KST_TEST_PREINSTALL_RECORD names, and fails for the product "KSTFAILX1000". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) int Install_Software(const char* softwareId, const char* commandLine) {
  const char* path = getenv("KST_TEST_PREINSTALL_RECORD");
  if (path) {
    FILE* f = fopen(path, "w");
    if (f) {
      fprintf(f, "%s\n%s\n", softwareId, commandLine);
      fclose(f);
    }
  }
  return strcmp(softwareId, "KSTFAILX1000") != 0;
}
