// Steps 2 and 3 of an installation and the worker that runs them after the removal of an
// older agent.
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/acl.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/kstsetup/setup_agentreg.h"
#include "tools/kstsetup/setup_platform.h"
#include "tools/kstsetup/setup_remove.h"
#include "tools/kstsetup/setup_run.h"
#include "tools/kstsetup/setup_service.h"

namespace {

std::wstring ReadPkg(const std::string& file, const wchar_t* section, const wchar_t* key, uint32_t room) {
  std::vector<wchar_t> buf(room + 1, L'\0');
  qrvmcomn_GetProfileStringW(section, key, L"", buf.data(), room, text_Utf8ToWide(file).c_str());
  return std::wstring(buf.data());
}

// A file name of the package: one plain name inside the installer's directory.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

bool CopyOver(const std::string& from, const std::string& to) {
  if (pfile_Exists(to)) kst_ignore(pfile_SetAttributes(to, 0), "the copy below tells");
  return pfile_Copy(from, to, true) == KST_OK;
}

void CopyError(SetupRun& run, const std::string& from, const std::string& to, const std::string& dir) {
  std::wstring fmt = run.pfnText(111);
  std::wstring text;
  if (fmt.empty()) {
    text = L"The file " + text_Utf8ToWide(from) + L" could not be copied to " + text_Utf8ToWide(to) + L".";
  } else {
    // %ls three times: source, target, directory.
    std::wstring args[3] = {text_Utf8ToWide(from), text_Utf8ToWide(to), text_Utf8ToWide(dir)};
    int n = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
      if (fmt.compare(i, 3, L"%ls") == 0 && n < 3) {
        text += args[n++];
        i += 2;
      } else {
        text += fmt[i];
      }
    }
  }
  run.nExitCode = SETUP_EXIT_COPY;
  run.ui.pfnError(text);
}

// An old agent directory is deleted whole only when it plainly is one.
bool LooksLikeAgentDir(const std::string& dir) {
  return setup_IsUsableTarget(dir) && dir.find('/', 1) != std::string::npos &&
         (pfile_Exists(dir + "/Agent.ini") || pfile_Exists(dir + "/Install.pkg"));
}

// The user's logon shell runs: the value "Shell" of the logon key names a running program,
// and there is a display to show the tray on.
bool LogonShellRuns() {
  if (!setup_HasDisplay()) return false;
  RegKey k;
  std::wstring shell;
  if (reg_OpenKey(REG_HKLM, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", &k) != KST_OK ||
      reg_GetString(&k, L"Shell", &shell, 520) != KST_OK || shell.empty())
    return false;
  std::vector<PProcessEntry> list;
  if (pproc_List(&list) != KST_OK) return false;
  for (const PProcessEntry& p : list)
    if (text_EqualNoCase(text_Utf8ToWide(p.fileName), shell)) return true;
  return false;
}

void CarryOverData(const std::string& oldDir, const std::string& target) {
  for (const char* f : {"Props.ini", "FullProps.ini"})
    if (pfile_Exists(oldDir + "/" + f)) kst_ignore(pfile_Copy(oldDir + "/" + f, target + "/" + f, true), "data of an old agent");
  std::string events = oldDir + "/AgentDB/Event";
  PFileFind* h = nullptr;
  PFileFindData d;
  if (pfile_FindFirst(events + "/*", &h, &d) == KST_OK) {
    PFileFindPtr owner(h);
    do {
      const std::string& name = d.szName;
      if (name == "." || name == ".." || (d.nAttributes & PFILE_ATTR_DIRECTORY)) continue;
      kst_ignore(pfile_Copy(events + "/" + name, target + "/AgentDB/Event/" + name, true), "data of an old agent");
    } while (pfile_FindNext(h, &d) == KST_OK);
  }
  if (LooksLikeAgentDir(oldDir)) kst_ignore(pfile_DeleteTree(oldDir), "an old directory that stays is no failure");
}

}  // namespace

std::string setup_TargetDir(const SetupRun& run) {
  return run.options.bInstallPath ? run.options.szInstallPath : run.settings.szDefaultTarget;
}

bool setup_InstallFiles(SetupRun& run) {
  const std::string& src = run.szInstallerDir;
  std::string target = setup_TargetDir(run);
  std::string pkg = src + "/Install.pkg";
  if (src.empty() || target.empty() || !setup_IsUsableTarget(target) || pfile_CreateDirs(target) != KST_OK) {
    CopyError(run, pkg, target, target);
    return false;
  }
  // Administrators full and everyone read; where that cannot be had the directory keeps the
  // mode it was made with (never everyone full: the agent's programs run as root).
  if (run.bNT)
    kst_ignore(pacl_SetDirectoryAccess(target, {{PAclAccount::Administrators, "", PAclRight::Full},
                                               {PAclAccount::Everyone, "", PAclRight::Read}}),
               "no access lists on this file system");
  for (const char* sub : {"AgUnpack", "AgArchv", "AgentDB", "AgentDB/Data", "AgentDB/Policy", "AgentDB/Task", "AgentDB/Event"}) {
    if (pfile_CreateDirs(target + "/" + sub) != KST_OK) {
      CopyError(run, pkg, target + "/" + sub, target);
      return false;
    }
  }
  // Every account writes event files; each may remove only its own.
  if (run.bNT &&
      pacl_SetDirectoryAccess(target + "/AgentDB/Event", {{PAclAccount::Everyone, "", PAclRight::Full}}) == KST_OK)
    kst_ignore(pacl_SetSticky(target + "/AgentDB/Event"), "the access list above is set");

  for (int i = 0;; ++i) {
    std::wstring key = L"File" + std::to_wstring(i);
    std::string name = text_WideToUtf8(ReadPkg(pkg, L"Files", key.c_str(), 259));
    if (name.empty()) break;
    std::string from = src + "/" + name, to = target + "/" + name;
    // A file this platform cannot replace now is not replaced at the next start either: no
    // delayed move is available, so the step fails.
    if (!IsPlainFileName(name) || !CopyOver(from, to)) {
      CopyError(run, from, to, target);
      return false;
    }
  }
  if (!CopyOver(pkg, target + "/Install.pkg")) {
    CopyError(run, pkg, target + "/Install.pkg", target);
    return false;
  }
  // The server this agent reports to: named on the command line, else carried by the package.
  struct Extra {
    std::string from;
    const char* name;
  };
  for (Extra e : {Extra{run.options.szServerKey, "srpubkey.bin"}, Extra{run.options.szSiteInfo, "SiteInfo.ini"}}) {
    if (e.from.empty() && src != target && pfile_Exists(src + "/" + e.name)) e.from = src + "/" + e.name;
    if (e.from.empty()) continue;
    // The site list may hold an enrolment token: root's alone, as the key files are.
    if (!CopyOver(e.from, target + "/" + e.name) || pfile_SetOwnerOnly(target + "/" + e.name) != KST_OK) {
      CopyError(run, e.from, target + "/" + e.name, target);
      return false;
    }
  }
  if (!run.szOldDir.empty() && run.szOldDir != target) CarryOverData(run.szOldDir, target);
  return true;
}

void setup_Register(SetupRun& run) {
  std::string target = setup_TargetDir(run);
  std::string pkg = run.szInstallerDir + "/Install.pkg";
  SetupAgentEntries e;
  e.szTarget = target;
  e.szSoftwareID = ReadPkg(target + "/Agent.ini", L"Agent", L"SoftwareID", 259);
  if (e.szSoftwareID.empty()) return;
  e.szVersion = ReadPkg(pkg, L"Install", L"Version", 259);
  e.szLanguage = ReadPkg(pkg, L"Install", L"Language", 259);
  e.szProductName = run.pfnText(125);
  if (!setup_WriteAgentEntries(e)) {
    run.nExitCode = SETUP_EXIT_REGISTRY;
    run.ui.pfnError(run.pfnText(112));
    return;
  }
  std::string tray = target + "/" + setup_ProgramFile("ksttray");
  std::string svc = target + "/" + setup_ProgramFile("kstsvc");
  std::string trayTemplate = target + "/QrvmAgent_UI.desktop";
  if (!run.bNT) {
    bool ok = setup_WriteAutostart(run.settings, "QrvmAgent_Service", svc, "", true) &&
              setup_WriteAutostart(run.settings, "QrvmAgent_UI", tray, trayTemplate, true);
    if (ok && !run.bRebootNeeded) {
      kst_ignore(setup_StartDetached(tray) ? KST_OK : KST_E_FAIL, "it starts at the next logon");
      kst_ignore(setup_StartDetached(svc) ? KST_OK : KST_E_FAIL, "it starts at the next logon");
    }
    return;
  }
  kst_ignore(setup_WriteAutostart(run.settings, "QrvmAgent_UI", tray, trayTemplate, false) ? KST_OK : KST_E_FAIL,
             "without the autostart folder the tray is started by hand");
  kst_ignore(setup_StopService(run.settings, SETUP_AGENT_UNIT) ? KST_OK : KST_E_FAIL, "deleted all the same");
  // The names the Windows service manager shows (the systemd unit is the agent's own).
  run.settings.szServiceDisplayName = run.pfnText(125);
  run.settings.szServiceDescription = run.pfnText(126);
  kst_ignore(setup_DeleteService(run.settings, SETUP_AGENT_UNIT) ? KST_OK : KST_E_FAIL, "created again below");
  if (!setup_CreateService(run.settings, svc)) {
    if (!run.bRebootNeeded) {
      run.nExitCode = SETUP_EXIT_CREATE_SERVICE;
      run.ui.pfnError(run.pfnText(110));
    }
    return;
  }
  if (run.bRebootNeeded) return;
  if (LogonShellRuns()) kst_ignore(setup_StartDetached(tray) ? KST_OK : KST_E_FAIL, "it starts at the next logon");
  if (!setup_StartService(run.settings, SETUP_AGENT_UNIT)) {
    run.nExitCode = SETUP_EXIT_START_SERVICE;
    run.ui.pfnError(run.pfnText(109));
  }
}

void setup_Work(SetupRun& run) {
  if (run.bNT && !pproc_IsRoot()) {
    // A process cannot take root's rights by a password, so the logon fallback has nothing
    // to offer here: an installation needs root.
    run.ui.pfnError(run.pfnText(135));
    run.nExitCode = SETUP_EXIT_NO_ADMIN;
    return;
  }
  std::string old = setup_ReadInstalledPath();
  if (!old.empty()) {
    run.ui.pfnStep(1, true);
    setup_Pause(run.settings, 1000);
    setup_RemoveAgentAt(run.settings, run.bNT, old);
    run.szOldDir = old;
    run.ui.pfnStep(1, false);
  } else {
    run.ui.pfnSkip(1);
  }
  setup_RestoreKeptPlugins();
  run.ui.pfnStep(2, true);
  setup_Pause(run.settings, 1000);
  bool ok = setup_InstallFiles(run);
  run.ui.pfnStep(2, false);
  if (!ok) return;
  run.ui.pfnStep(3, true);
  setup_Pause(run.settings, 1000);
  setup_Register(run);
  run.ui.pfnStep(3, false);
}
