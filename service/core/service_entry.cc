// The program entry: the mode by the command line and the Windows family.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/uaconv/uaconv.h"
#include "platform/endpoint.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "libs/comn/machine.h"
#include "platform/service.h"
#include "service/core/agent_globals.h"
#include "service/core/agent_paths.h"
#include "service/core/agent_run.h"
#include "service/core/agent_window.h"
#include "service/core/agentlog.h"
#include "service/core/service_cli.h"
#include "service/core/service_control.h"

namespace {

// As a plain program the stop signal asks the agent to stop; the hang-up of the session is the
// end of the session (honoured on the 95 family only, as the window procedure decides).
void RunAsProgram(int argc, wchar_t** argv) {
  PSvcSignalWatch watch;
  kst_ignore(psvc_StartSignalWatch(
      [](uint32_t control) {
        if (control == PSVC_CONTROL_STOP) {
          agent_RequestStop();
        } else if (agentwnd_Send(WM_QUERYENDSESSION)) {
          agentwnd_Send(WM_ENDSESSION, 1);
        }
      },
      &watch),
      "without the watch the program still stops through kstctl or its window");
  agent_Run(argc, argv, nullptr);  // no service manager listens
  psvc_StopSignalWatch(&watch);
}

void RunCommand(void (*command)()) {
  kst_ignore(agent_LoadResources(agent_ProgramDir()), "without the resource library the texts are empty");
  agentlog_SetEcho(true);
  command();
  agentlog_SetEcho(false);
  agent_FreeResources();
}

// Held until the process ends: while one agent program runs, a second one touches nothing.
PInstanceLockPtr g_instanceLock;

// The instance lock comes before everything else, so of two programs started at once only one
// runs start-up (or a command) and the other ends with 1 having made and removed nothing.
bool TakeInstanceLock() {
  KstStatus r = pinst_Acquire(SERVICE_INSTANCE_NAME, &g_instanceLock);
  if (r == KST_OK) return true;
  if (r != KST_E_BUSY)
    fprintf(stderr, "kstsvc: the instance lock %s.instance in the runtime directory cannot be "
                    "made (error 0x%08x); nothing was started\n",
            SERVICE_INSTANCE_NAME, unsigned(r));
  return false;
}

}  // namespace

// A worker that outlived its join may still run: the process ends without the destructors of
// static objects it may be using (the logs are flushed first).
static int EndProcess(int code) {
  if (!agent_WorkerOutlived()) return code;
  end_log_info();
  fflush(nullptr);
  std::_Exit(code);
}

int service_Entry(int argc, char** argv) {
  // Asking for the version or the help never starts anything, also beside a running agent.
  if (service_AnswerCommandLine(argc, argv, std::cout)) return 0;
  if (!TakeInstanceLock()) return 1;
  kst_ignore(pproc_LimitMallocArenas(2), "an arena per thread costs memory, not correctness");
  kst_ignore(psvc_BlockControlSignals(), "before any thread, so only our watch sees them; without it the default actions stay");
  bool bNT = qrvmcomn_IsWinNT() != 0;
  if (!bNT) {
    UAConvSlots slots;
    if (InitUAConv(&slots) != KST_OK) return 0;
  }
  if (ep_Exists(AGENT_WINDOW_CLASS)) return 1;

  std::vector<std::wstring> wargs;
  for (int i = 0; i < argc; ++i) wargs.push_back(text_Utf8ToWide(argv[i]));
  std::vector<wchar_t*> wargv;
  for (auto& a : wargs) wargv.push_back(a.data());
  wargv.push_back(nullptr);
  wchar_t** pargv = wargv.data();

  if (argc < 2) {
    if (!bNT) {
      RunAsProgram(argc, pargv);
    } else if (psvc_RunDispatcher([&] { service_Main(argc, pargv); }, service_CtrlHandler) !=
               KST_OK) {
      service_SetLastError(SERVICE_ERROR_CONTROLLER_CONNECT,
                           L"The program was not started by the service manager.");
      service_LogError(L"StartServiceCtrlDispatcher failed.");
    }
    return EndProcess(0);
  }
  std::string first = argv[1];
  if (first.empty() || (first[0] != '-' && first[0] != '/')) {
    service_NoteIgnored(argv[1], std::cerr);
    return 0;
  }
  std::wstring word = text_Utf8ToWide(first.substr(1));
  bool bKnown = text_EqualNoCase(word, L"install") || text_EqualNoCase(word, L"remove") ||
                text_EqualNoCase(word, L"runasexe");
  // The agent ignores the words after the command word: say so before it starts.
  for (int i = bKnown ? 2 : 1; i < argc; ++i) service_NoteIgnored(argv[i], std::cerr);
  if (text_EqualNoCase(word, L"install")) {
    if (bNT) RunCommand(service_Install);
    else std::cerr << "kstsvc: nothing was installed: no service manager runs here (95 family)\n";
  } else if (text_EqualNoCase(word, L"remove")) {
    if (bNT) RunCommand(service_Remove);
    else std::cerr << "kstsvc: nothing was removed: no service manager runs here (95 family)\n";
  } else if (text_EqualNoCase(word, L"runasexe")) {
    g_bRunAsExe = true;
    RunAsProgram(argc, pargv);
  }
  return EndProcess(0);
}
