/* A library that loads but exports none of the plugin calls. */
#include "kestrane/plugin.h"
KSPLUGIN_EXPORT int32_t SomethingElse(void) { return 1; }
