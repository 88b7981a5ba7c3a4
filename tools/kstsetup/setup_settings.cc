/*
 * Builds the settings in layers: system defaults first, then the environment variables that are
 * set and not empty. The temporary and target directories are normalised whichever layer they came
 * from.
 */
#include "tools/kstsetup/setup_settings.h"

#include <cstdlib>

#include "platform/thread.h"
#include "tools/kstsetup/setup_platform.h"

namespace {

void Take(const char* name, std::string* out) {
  const char* v = getenv(name);
  if (v && *v) *out = v;
}

}  // namespace

SetupSettings setup_ReadSettings() {
  SetupSettings s;
  setup_SystemDefaults(&s);
  Take("KST_UNIT_DIR", &s.szUnitDir);
  Take("KST_SYSTEMCTL", &s.szSystemctl);
  Take("KST_AUTOSTART_DIR", &s.szAutostartDir);
  Take("TMPDIR", &s.szTempDir);
  s.szTempDir = setup_NormalPath(s.szTempDir);
  Take("KST_REBOOT_COMMAND", &s.szRebootCommand);
  Take("KST_INSTALL_DIR", &s.szDefaultTarget);
  s.szDefaultTarget = setup_NormalPath(s.szDefaultTarget);
  std::string pct;
  Take("KST_SETUP_PAUSE_PERCENT", &pct);
  if (!pct.empty()) {
    char* end = nullptr;
    unsigned long v = strtoul(pct.c_str(), &end, 10);
    // Trailing characters or a value above 1000 leave the default in place: "50x" is ignored.
    if (end && *end == '\0' && v <= 1000) s.nPausePercent = static_cast<uint32_t>(v);
  }
  return s;
}

void setup_Pause(const SetupSettings& s, uint32_t ms) {
  // 500 ms at 50 percent gives 250; 1 ms gives 0 and no sleep.
  uint64_t scaled = static_cast<uint64_t>(ms) * s.nPausePercent / 100;
  if (scaled) pthr_SleepMs(static_cast<uint32_t>(scaled));
}
