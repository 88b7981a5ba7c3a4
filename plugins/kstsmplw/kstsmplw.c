/* Sample product "KstSmplW2100": a plugin of the wide interface. It reports a few properties,
 * reads its policy (a message, a run length, an exit code, a quota, an optional pause and an
 * optional report file) and runs tasks that it monitors through a cookie: the task's run
 * length and exit code are task settings. The message its last policy call read is kept beside
 * the library ("<library>.state") and reported as the property "PolicyMessage", so a policy
 * value can be seen to reach the product. Written against include/kestrane/plugin.h only. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <threads.h>
#endif

#include "kestrane/plugin.h"

KSPLUGIN_VERSION("2.1.0.0");

/* Reads one text value of section "Settings"; an empty text when the policy has none. */
static void policy_text(KsGetPolicyValueW get, const wchar_t* id, const wchar_t* key,
                        wchar_t* out, int32_t room) {
  int32_t size = room;
  if (!get(id, L"Settings", key, out, KSPLUGIN_TYPE_STRING, &size)) out[0] = 0;
}

static int32_t policy_int(KsGetPolicyValueW get, const wchar_t* id, const wchar_t* key,
                          int32_t def) {
  int32_t value = 0, size = sizeof value;
  wchar_t probe[4];
  int32_t room = 4;
  /* A key that is absent reads as an empty text: keep the default then. */
  if (!get(id, L"Settings", key, probe, KSPLUGIN_TYPE_STRING, &room) || probe[0] == 0) return def;
  if (!get(id, L"Settings", key, &value, KSPLUGIN_TYPE_INT32, &size)) return def;
  return value;
}

static void pause_ms(int32_t ms) {
  if (ms <= 0) return;
#if defined(_WIN32)
  Sleep((DWORD)ms);
#else
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  thrd_sleep(&ts, NULL);
#endif
}

/* Appends "key=value" lines to the report file a test or a demo names in the policy. */
static void report(const wchar_t* path, const char* line) {
#if defined(_WIN32)
  FILE* f = path[0] ? _wfopen(path, L"a") : NULL;
#else
  char name[1024];
  if (!path[0] || wcstombs(name, path, sizeof name) == (size_t)-1) return;
  FILE* f = fopen(name, "a");
#endif
  if (!f) return;
  fputs(line, f);
  fclose(f);
}

/* The state file beside the library; 0 when the library's own path is not known. */
static int state_path(char* out, size_t room) {
#if defined(_WIN32)
  HMODULE self = NULL;
  char name[MAX_PATH];
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCSTR)(void*)&state_path, &self))
    return 0;
  DWORD n = GetModuleFileNameA(self, name, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  return snprintf(out, room, "%s.state", name) < (int)room;
#else
  Dl_info info;
  if (!dladdr((void*)&state_path, &info) || !info.dli_fname) return 0;
  return snprintf(out, room, "%s.state", info.dli_fname) < (int)room;
#endif
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_IsSoftwareInstalled(void) { return 1; }
KSPLUGIN_EXPORT int32_t KSPLUGIN_IsInterfaceUnicode(void) { return 1; }

KSPLUGIN_EXPORT int32_t KSPLUGIN_GetPropertiesW(const wchar_t* id, KsSetPropertyW set) {
  int32_t build = 2100;
  int64_t quota = 5000000000LL;
  int ok = set(id, L"Status", L"Edition", L"Wide sample", KSPLUGIN_TYPE_STRING, 0);
  /* A pause between two properties (the environment's KSTSMPLW_PROPS_SLEEP_MS): lets the
   * agent's call budget be seen at work on a properties call. */
  const char* pause = getenv("KSTSMPLW_PROPS_SLEEP_MS");
  if (pause) pause_ms(atoi(pause));
  char path[1100];
  FILE* f = state_path(path, sizeof path) ? fopen(path, "rb") : NULL;
  if (f) {
    wchar_t message[256];
    size_t n = fread(message, sizeof(wchar_t), 255, f);
    fclose(f);
    message[n] = 0;
    ok = ok && set(id, L"Status", L"PolicyMessage", message, KSPLUGIN_TYPE_STRING, 0);
  }
  ok = ok && set(id, L"Status", L"Build", &build, KSPLUGIN_TYPE_INT32, 0) &&
           set(id, L"Status", L"DiskQuota", &quota, KSPLUGIN_TYPE_INT64, 0) &&
           set(id, L"Status", L"Greeting", L"Gr\u00fc\u00dfe", KSPLUGIN_TYPE_STRING, 0);
  return ok ? 1 : 0;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_EnforcePolicyW(const wchar_t* id, KsGetPolicyValueW get) {
  wchar_t message[256], file[512];
  int64_t quota = 0;
  int32_t size = sizeof quota;
  policy_text(get, id, L"Message", message, 256);
  policy_text(get, id, L"ReportFile", file, 512);
  int32_t runSeconds = policy_int(get, id, L"RunSeconds", 1);
  int32_t exitCode = policy_int(get, id, L"ExitCode", 0);
  if (!get(id, L"Settings", L"Quota", &quota, KSPLUGIN_TYPE_INT64, &size)) quota = -1;
  /* A pause the policy asks for: lets the agent's call budget be seen at work. */
  pause_ms(policy_int(get, id, L"SleepMs", 0));
  char line[2048];
  snprintf(line, sizeof line, "policy Message=%.200ls RunSeconds=%d ExitCode=%d Quota=%lld\n",
           message, (int)runSeconds, (int)exitCode, (long long)quota);
  report(file, line);
  char path[1100];
  FILE* f = state_path(path, sizeof path) ? fopen(path, "wb") : NULL;
  if (f) {
    fwrite(message, sizeof(wchar_t), wcslen(message), f);
    fclose(f);
  }
  return 1;
}

/* ---- Tasks: a run of RunSeconds seconds that ends with ExitCode, watched through a cookie. */
#define MAX_RUNS 16
static struct {
  int bUsed, bStopped;
  time_t tEnd;
  int32_t nExitCode;
  wchar_t szReport[512];
} g_runs[MAX_RUNS];

static int32_t task_int(KsGetTaskSettingW get, const wchar_t* id, const wchar_t* task,
                        const wchar_t* key, int32_t def) {
  int32_t value = 0, size = sizeof value;
  wchar_t probe[4];
  int32_t room = 4;
  if (!get(id, task, L"Settings", key, probe, KSPLUGIN_TYPE_STRING, &room) || probe[0] == 0)
    return def;
  return get(id, task, L"Settings", key, &value, KSPLUGIN_TYPE_INT32, &size) ? value : def;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_EnforceTaskW(const wchar_t* id, const wchar_t* task,
                                              KsGetTaskSettingW get, uint32_t* cookie) {
  for (uint32_t i = 0; i < MAX_RUNS; ++i) {
    if (g_runs[i].bUsed) continue;
    g_runs[i].bUsed = 1;
    g_runs[i].bStopped = 0;
    g_runs[i].tEnd = time(NULL) + task_int(get, id, task, L"RunSeconds", 1);
    g_runs[i].nExitCode = task_int(get, id, task, L"ExitCode", 0);
    int32_t room = 512;
    if (!get(id, task, L"Settings", L"ReportFile", g_runs[i].szReport, KSPLUGIN_TYPE_STRING, &room))
      g_runs[i].szReport[0] = 0;
    *cookie = i + 1;  /* 0 stays "no cookie" */
    return 1;
  }
  return 0;
}

static int run_of(uint32_t cookie) {
  return cookie >= 1 && cookie <= MAX_RUNS && g_runs[cookie - 1].bUsed ? (int)cookie - 1 : -1;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_GetTaskStatus(uint32_t cookie) {
  int r = run_of(cookie);
  return r < 0 || g_runs[r].bStopped || time(NULL) >= g_runs[r].tEnd;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_StopTask(uint32_t cookie) {
  int r = run_of(cookie);
  if (r >= 0) g_runs[r].bStopped = 1;
  return 1;
}

KSPLUGIN_EXPORT int32_t KSPLUGIN_FreeCookie(uint32_t cookie) {
  int r = run_of(cookie);
  if (r < 0) return 0;
  char line[128];
  snprintf(line, sizeof line, "task ExitCode=%d Stopped=%d\n", (int)g_runs[r].nExitCode,
           g_runs[r].bStopped);
  report(g_runs[r].szReport, line);
  g_runs[r].bUsed = 0;
  return 1;
}
