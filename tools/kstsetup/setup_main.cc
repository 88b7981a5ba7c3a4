// The installer's main flow: its lock, the resource library, the command line, the cleanup
// program, the push-install service, one mode, the reboot question and the exit code.
#include <algorithm>
#include <cwchar>
#include <iostream>
#include <memory>

#include "common/text.h"
#include "libs/agentres/agentres.h"
#include "libs/comn/profile.h"
#include "platform/dylib.h"
#include "platform/family.h"
#include "platform/file.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "platform/service.h"
#include "platform/thread.h"
#include "tools/kstsetup/setup_agentreg.h"
#include "tools/kstsetup/setup_platform.h"
#include "tools/kstsetup/setup_remove.h"
#include "tools/kstsetup/setup_run.h"
#include "tools/kstsetup/setup_service.h"
#include "tools/kstsetup/setup_window.h"

namespace {

// Texts used when the resource library is missing, so that no message is empty.
const wchar_t* Fallback(uint32_t id) {
  switch (id) {
    case 108: return L"Kestrane Agent Setup";
    case 109: return L"The agent service could not be started.";
    case 110: return L"The agent service could not be created.";
    case 112: return L"The agent's registry entries could not be written.";
    case 114: return L"A newer version of the agent is already installed. Install this version over it?";
    case 123: return L"Some files will be replaced when the computer restarts. Restart the computer now?";
    case 125: return L"QRV Management Agent Service";
    case 135: return L"Administrator rights are needed to install the agent.";
  }
  // An id outside the list gives an empty text, not a null pointer, so the std::wstring that
  // pfnText builds from it stays valid.
  return L"";
}

// Both pointers lead into the code of lib and can be called only while lib stays loaded. Either
// may stay null on its own, so callers test the pointer they need, not the library.
struct Resources {
  PDylib lib;
  AgentResGetStringFn pfnString = nullptr;
  AgentResGetIconFn pfnIcon = nullptr;
};

// Reports no failure: what could not be found stays null. Without pfnString the texts come from
// Fallback, and without pfnIcon the window gets an empty icon.
void LoadResources(const std::string& dir, Resources* r) {
  if (pdylib_Load(dir + "/" AGENTRES_FILE_NAME, &r->lib) != KST_OK) return;
  void* s = nullptr;
  void* i = nullptr;
  if (pdylib_Symbol(r->lib, AGENTRES_GETSTRING_NAME, &s) == KST_OK) r->pfnString = reinterpret_cast<AgentResGetStringFn>(s);
  if (pdylib_Symbol(r->lib, AGENTRES_GETICON_NAME, &i) == KST_OK) r->pfnIcon = reinterpret_cast<AgentResGetIconFn>(i);
}

std::wstring ReadPkg(const std::string& file, const wchar_t* section, const wchar_t* key, uint32_t room) {
  // The buffer is zero-filled and one character longer than the room the call is told of, so the
  // text read back below ends in a null even when the value fills the room.
  std::vector<wchar_t> buf(room + 1, L'\0');
  qrvmcomn_GetProfileStringW(section, key, L"", buf.data(), room, text_Utf8ToWide(file).c_str());
  return std::wstring(buf.data());
}

// Starts the cleanup program from a private copy in the temporary directory: the copy is
// deleted as soon as the program runs (it keeps running from the deleted file), so nothing
// of it stays once it ends.
bool StartCleanup(const SetupRun& run) {
  std::string from = run.szInstallerDir + "/" + setup_ProgramFile("kstcleanup");
  if (!pfile_Exists(from)) return false;
  std::string copy;
  // This reserves the name by creating something under it, which is why a failed copy must delete
  // it again.
  if (pfile_MakeTempName(run.settings.szTempDir, "kcl", 0, &copy) != KST_OK) return false;
  if (pfile_Copy(from, copy, true) != KST_OK) {
    kst_ignore(pfile_Delete(copy), "the reserved name");
    return false;
  }
  // The cleanup program gets this process's id first, then the installer's directory, then the
  // module if one was given.
  std::vector<std::string> args = {std::to_string(pproc_CurrentId()), run.szInstallerDir};
  if (!run.options.szModule.empty()) args.push_back(run.options.szModule);
  bool ok = setup_StartDetached(copy, args);
  kst_ignore(pfile_Delete(copy), "the running program keeps its file until it ends");
  return ok;
}

// The push-install service ends before the installer goes on; false when it did not stop in
// time.
bool SettlePushService(const SetupRun& run) {
  // A unit that does not exist counts as settled. Otherwise the loop only watches the state: 100
  // rounds with 100 ms between them, so about 10 seconds plus the time the queries take.
  if (!setup_ServiceExists(run.settings, SETUP_PUSH_UNIT)) return true;
  bool bStopped = false;
  for (int i = 0; i < 100 && !bStopped; ++i) {
    std::string st = setup_ServiceState(run.settings, SETUP_PUSH_UNIT);
    // An empty state counts as ended too. Any other word, such as "deactivating", keeps the loop
    // waiting.
    bStopped = st.empty() || st == "inactive" || st == "failed";
    if (!bStopped) pthr_SleepMs(100);
  }
  if (!bStopped) return false;
  kst_ignore(setup_DeleteService(run.settings, SETUP_PUSH_UNIT) ? KST_OK : KST_E_FAIL, "it ended; its unit may stay");
  return true;
}

}  // namespace

// The unit must be a whole component of the control group path. For a unit U, "0::/system.slice/U"
// and "0::/system.slice/U/sub" match, while "0::/system.slice/U2" does not, because the character
// after the name is neither the line's end nor "/".
bool setup_InAgentUnit(const std::string& cgroupText) {
  std::string unit = std::string("/") + SETUP_AGENT_UNIT;
  size_t pos = 0;
  while (pos < cgroupText.size()) {
    size_t nl = cgroupText.find('\n', pos);
    std::string line = cgroupText.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline moves pos to the end of the text, which ends the loop after
    // that line is tested.
    pos = nl == std::string::npos ? cgroupText.size() : nl + 1;
    size_t at = line.find(unit);
    if (at != std::string::npos && (at + unit.size() == line.size() || line[at + unit.size()] == '/')) return true;
  }
  return false;
}

int setup_Main(const std::vector<std::string>& args) {
  // This must come before the lock is taken: the relaunched run acquires the same lock, and would
  // find it busy if this process held it while waiting.
  if (int code = 0; setup_RelaunchOutsideTheAgent(args, &code)) return code;
  SetupRun run;
  run.settings = setup_ReadSettings();
  PInstanceLockPtr lock;
  KstStatus ls = pinst_Acquire(SETUP_MUTEX, &lock);
  if (ls == KST_E_BUSY) {
    std::cerr << "kstsetup: another installer runs\n";
    return SETUP_EXIT_RUNNING;
  }
  bool bResources = true;
  // Only a busy lock ends the installer. After another failure it goes on without the lock, with
  // the exit code preset to tell of it, and leaves the resource library unloaded so that the
  // fallback texts are used.
  if (ls != KST_OK) {
    run.nExitCode = SETUP_EXIT_NO_MUTEX;
    bResources = false;
  }
  run.bNT = family_IsNT();
  run.szInstallerDir = pproc_ProgramDir();
  Resources res;
  if (bResources) LoadResources(run.szInstallerDir, &res);
  // The lambda holds res by reference, so pfnText may be called only while this function runs. A
  // null or empty text from the library also leads to Fallback.
  run.pfnText = [&res](uint32_t id) -> std::wstring {
    const wchar_t* t = res.pfnString ? res.pfnString(id) : nullptr;
    return t && *t ? t : Fallback(id);
  };
  // Since the lock comes first, a second installer with a bad command line reports the running
  // one, not the command line.
  if (!setup_ParseCommandLine(args, setup_MachineRegReader(), &run.options)) {
    std::cerr << "kstsetup: the command line was rejected (see kstsetup --help)\n";
    return SETUP_EXIT_BAD_COMMAND_LINE;
  }
  // The window needs both the option and a usable display. The terminal is set up in either case
  // and asks the questions when there is no window.
  bool bWindow = run.options.nShowUi != 0 && setup_WindowAvailable();
  run.ui = setup_TerminalUi();
  if (!StartCleanup(run)) std::cerr << "kstsetup: the cleanup program could not be started; going on without it\n";
  if (run.bNT && !SettlePushService(run)) return run.nExitCode;

  // With neither mode chosen, both branches are skipped and the run ends with the exit code it has
  // so far.
  if (run.options.mode == SetupMode::Remove) {
    setup_RemoveMode(run.settings, run.bNT, run.szInstallerDir);
  } else if (run.options.mode == SetupMode::Install) {
    std::string pkg = run.szInstallerDir + "/Install.pkg";
    std::wstring id = ReadPkg(pkg, L"Install", L"SoftwareID", 63);
    std::wstring version = ReadPkg(pkg, L"Install", L"Version", 259);
    std::wstring installed = setup_InstalledVersion(id);
    // An empty installed version never compares greater, so it raises no question. With /showui=0
    // nobody is asked and the package's version goes in over the installed one.
    if (wcscmp(installed.c_str(), version.c_str()) > 0 && run.options.nShowUi != 0) {
      std::wstring q = run.pfnText(114);
      bool yes = bWindow ? setup_WindowAsk(run.pfnText(108), q) : run.ui.pfnAsk(q);
      if (!yes) return SETUP_EXIT_DECLINED;
    }
    if (bWindow) {
      const uint8_t* data = nullptr;
      size_t size = 0;
      std::string icon;
      // The icon's bytes belong to the library, so they are copied into a string before they are
      // handed to the window.
      if (res.pfnIcon && res.pfnIcon(119, &data, &size)) icon.assign(reinterpret_cast<const char*>(data), size);
      setup_RunWithWindow(run, icon);
    } else {
      setup_Work(run);
    }
  }
  // The lock goes before the runtime directory is deleted and before the reboot question, which
  // may stay open for long.
  lock.reset();
  if (run.options.mode == SetupMode::Remove) {
    // The runtime directory holds the agent's named objects only: with the agent gone, it goes.
    std::string rt;
    // The path is checked before the whole tree is deleted, so a relative path or the root is left
    // alone.
    if (prt_FindRuntimeDir(&rt) == KST_OK && setup_IsUsableTarget(rt))
      kst_ignore(pfile_DeleteTree(rt), "objects in use stay until the next start of the machine");
  }
  // Neither the answer nor a failed reboot command changes the exit code.
  if (run.bRebootNeeded) {
    std::wstring q = run.pfnText(123);
    bool yes = bWindow ? setup_WindowAsk(run.pfnText(108), q) : run.ui.pfnAsk(q);
    if (yes) kst_ignore(setup_RunCommandLine(run.settings.szRebootCommand) ? KST_OK : KST_E_FAIL, "asked and answered");
  }
  return run.nExitCode;
}
