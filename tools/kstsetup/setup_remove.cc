/*
 * Takes an installed agent off the machine. setup_RemoveMode finds the directory in the registry
 * and lets setup_RemoveAgentAt end the service and windows and delete the entries that start or
 * announce the agent. It then deletes the data and either the program files or, when it may not,
 * leaves a mark for the cleanup program. Failures of single steps are passed over, so one of them
 * does not hold up the rest. The order matters: ids are read from the agent's files while these
 * still exist, and the registry key goes last.
 */
#include "tools/kstsetup/setup_remove.h"

#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/endpoint.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "tools/kstsetup/setup_agentreg.h"
#include "tools/kstsetup/setup_platform.h"
#include "tools/kstsetup/setup_cli.h"
#include "tools/kstsetup/setup_service.h"

namespace {

constexpr uint32_t kWindowCloseMs = 20000;
constexpr uint32_t kServiceEndMs = 15000;

std::wstring ReadProfile(const std::string& file, const wchar_t* section, const wchar_t* key, uint32_t room) {
  std::vector<wchar_t> buf(room + 1, L'\0');
  qrvmcomn_GetProfileStringW(section, key, L"", buf.data(), room, text_Utf8ToWide(file).c_str());
  return std::wstring(buf.data());
}

// The service program of this agent: a process named kstsvc whose program is dir's (another
// agent's or a test's kstsvc elsewhere is not ours to wait for; one whose program cannot be
// read has ended or is not ours).
int FindServiceProgram(const std::string& dir) {
  // Gives 0 both when the process list cannot be read and when no process matches, so the caller
  // treats the two alike.
  std::vector<PProcessEntry> list;
  if (pproc_List(&list) != KST_OK) return 0;
  for (const PProcessEntry& p : list)
    if (text_EqualNoCaseUtf8(p.fileName, setup_ProgramFile("kstsvc")) &&
        text_EqualNoCaseUtf8(setup_NormalPath(p.path), dir + "/" + setup_ProgramFile("kstsvc")))
      return p.nPid;
  return 0;
}

}  // namespace

// Takes the next item off a list separated by semicolons and moves rest past it. Blank items are
// skipped: " A ;;B" gives "A", then "B", then an empty text, which can therefore only mean the
// end.
std::wstring setup_NextListItem(std::wstring_view* rest) {
  while (!rest->empty()) {
    size_t semi = rest->find(L';');
    std::wstring_view item = rest->substr(0, semi);
    *rest = semi == std::wstring_view::npos ? std::wstring_view() : rest->substr(semi + 1);
    item = text_Trim(item);
    if (!item.empty()) return std::wstring(item);
  }
  return L"";
}

void setup_CloseWindow(const std::string& className, bool bUserScope) {
  PrtScope scope = bUserScope ? PrtScope::User : PrtScope::Agent;
  // A window that is not there costs no waiting. Otherwise the loop looks every 100 ms, for at
  // most 200 naps or 20 seconds, and returns without telling whether the window went.
  if (!ep_Exists(className, scope)) return;
  kst_ignore(ep_RequestClose(className, scope), "the wait below tells whether it went");
  for (uint32_t waited = 0; waited < kWindowCloseMs && ep_Exists(className, scope); waited += 100)
    pthr_SleepMs(100);
}

// Keeps the properties only if a section name other than "Policy" contains the agent's id in any
// letter case. "[KSTAGENT1000]" makes Props.ini replace FullProps.ini. With no such section, or no
// Props.ini, both files are deleted.
void setup_SettlePropertyFiles(const std::string& dir) {
  std::string props = dir + "/Props.ini";
  std::string full = dir + "/FullProps.ini";
  std::vector<std::wstring> names;
  bool bKeep = false;
  if (pfile_Exists(props) && qrvmcomn_ReadProfileSectionNames(text_Utf8ToWide(props).c_str(), &names) > 0) {
    for (const std::wstring& n : names)
      if (!text_EqualNoCase(n, L"Policy") && text_FoldCase(n).find(text_FoldCase(L"KstAgent1000")) != std::wstring::npos)
        bKeep = true;
  }
  if (bKeep) {
    kst_ignore(pfile_Copy(props, full, true), "removal reports no failures");
  } else {
    kst_ignore(pfile_Delete(props), "removal reports no failures");
    kst_ignore(pfile_Delete(full), "removal reports no failures");
  }
}

void setup_RemoveAgentAt(const SetupSettings& s, bool bNT, const std::string& dir) {
  // Guards the deletions below: their paths are built from dir, and an empty dir would make them
  // start at the root.
  if (dir.empty() || !setup_IsUsableTarget(dir)) return;
  setup_Pause(s, 5000);
  // With a service manager the agent is a unit to stop and delete. Without one it is an
  // autostarted program, asked to end through its window.
  if (bNT) {
    kst_ignore(setup_StopService(s, SETUP_AGENT_UNIT) ? KST_OK : KST_E_FAIL,
               "a service that does not stop is deleted all the same");
    kst_ignore(setup_DeleteService(s, SETUP_AGENT_UNIT) ? KST_OK : KST_E_FAIL, "removal reports no failures");
    setup_CloseWindow(SETUP_TRAY_WINDOW, true);
    setup_DeleteAutostart(s, "QrvmAgent_UI");
    setup_DeleteForwardingEntry();
  } else {
    setup_CloseWindow(SETUP_SERVICE_WINDOW, false);
    setup_DeleteAutostart(s, "QrvmAgent_UI");
    setup_DeleteForwardingEntry();
    setup_CloseWindow(SETUP_TRAY_WINDOW, true);
    setup_DeleteAutostart(s, "QrvmAgent_Service");
  }
  std::string agentIni = dir + "/Agent.ini";
  std::string pkg = dir + "/Install.pkg";
  // The software id and the legacy ids come from files in dir, so this has to happen before the
  // caller deletes the directory.
  setup_DeletePluginEntries(ReadProfile(agentIni, L"Agent", L"SoftwareID", 63));
  std::wstring legacy = ReadProfile(pkg, L"Legacy", L"LegacySoftwareID", 499);
  // rest only views the characters of legacy, which must stay alive and unchanged until the loop
  // ends.
  std::wstring_view rest = legacy;
  for (std::wstring id = setup_NextListItem(&rest); !id.empty(); id = setup_NextListItem(&rest))
    setup_DeletePluginEntries(id);

  kst_ignore(pfile_Delete(dir + "/history.log"), "removal reports no failures");
  for (const char* sub : {"Data", "Policy", "Task"})
    kst_ignore(pfile_DeleteTree(dir + "/AgentDB/" + sub), "removal reports no failures");
  setup_SettlePropertyFiles(dir);

  // A program still running is given up to 15 seconds to end, so that its files are free when the
  // caller deletes them. With none found, a short pause takes its place.
  if (int pid = FindServiceProgram(dir)) {
    kst_ignore(pproc_WaitForId(pid, kServiceEndMs), "a program that does not end is left running");
  } else {
    setup_Pause(s, 2000);
  }
  setup_MarkNotInstalled();
}

void setup_RemoveMode(const SetupSettings& s, bool bNT, const std::string& installerDir) {
  // The path is read first, because the steps below mark the agent as not installed and finally
  // delete its key.
  std::string dir = setup_ReadInstalledPath();
  if (!dir.empty() && setup_IsUsableTarget(dir)) {
    setup_RemoveAgentAt(s, bNT, dir);
    // The data goes first, so it is deleted even when the program files have to wait. The direct
    // deletion after it needs an Install.pkg in the directory and a second path level:
    // "/opt/Agent" qualifies, "/opt" does not.
    for (const char* sub : {"AgentDB", "AgUnpack", "AgArchv"})
      kst_ignore(pfile_DeleteTree(dir + "/" + sub), "removal reports no failures");
    // The program files go too: at once when this installer does not run from them, else
    // through the cleanup program once it has ended.
    if (dir != installerDir && pfile_Exists(dir + "/Install.pkg") && dir.find('/', 1) != std::string::npos)
      kst_ignore(pfile_DeleteTree(dir), "files in use stay, as their directory does");
    else
      kst_ignore(pfile_ReplaceAtomic(dir + "/" + SETUP_REMOVED_MARK, "removed\n"), "the program files then stay");
  }
  // Runs even when no usable path was found, so a damaged entry does not keep the agent
  // registered.
  setup_DeleteKeyTree(SETUP_AGENT_KEY);
}
