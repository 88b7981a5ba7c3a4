// The service of the service-manager tests, and a small program for the captured runs.
//   service <tag>   run under the manager: start-pending until the event "<tag>.go", running,
//                   stop-pending on the stop control until "<tag>.finish", then stopped with
//                   exit code 42 (13 when it did not know a manager ran it); the interrogate
//                   control sets "<tag>.interrogated"
//   dispatch        the dispatcher without a manager: prints "refused" when it fails at once
//   echo <args>     prints each argument on a line of its own and ends with 3
//   sleep <ms>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/service.h"

namespace {

HANDLE named_event(const std::string& tag, const char* what) {
  std::string name = "Global\\KstSvcTest." + tag + "." + what;
  return ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
}

int run_service(const std::string& tag) {
  HANDLE go = named_event(tag, "go"), finish = named_event(tag, "finish");
  HANDLE interrogated = named_event(tag, "interrogated");
  HANDLE stopAsked = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  KstStatus r = psvc_RunDispatcher(
      [&] {
        bool manager = psvc_HasServiceManager();
        kst_ignore(psvc_Notify("EXTEND_TIMEOUT_USEC=20000000\n"
                               "STATUS=start-pending state=2 checkpoint=1 wait=20000 exit=0"),
                   "the test sees a missing report");
        ::WaitForSingleObject(go, 60000);
        kst_ignore(psvc_Notify("READY=1\nSTATUS=running"), "the test sees a missing report");
        ::WaitForSingleObject(stopAsked, 60000);
        ::WaitForSingleObject(finish, 60000);
        kst_ignore(psvc_Notify(manager ? "STATUS=stopped state=1 checkpoint=0 wait=0 exit=42"
                                       : "STATUS=stopped state=1 checkpoint=0 wait=0 exit=13"),
                   "the test sees a missing report");
      },
      [&](uint32_t control) {
        if (control == PSVC_CONTROL_STOP) {
          kst_ignore(psvc_Notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=7000000\n"
                                 "STATUS=stop-pending state=3 checkpoint=2 wait=7000 exit=0"),
                     "the test sees a missing report");
          ::SetEvent(stopAsked);
        } else if (control == PSVC_CONTROL_INTERROGATE) {
          ::SetEvent(interrogated);
        }
      });
  return r == KST_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" as written
  if (argc >= 3 && std::strcmp(argv[1], "service") == 0) return run_service(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "dispatch") == 0) {
    bool ran = false;
    KstStatus r = psvc_RunDispatcher([&] { ran = true; }, nullptr);
    std::printf("%s\n", r == KST_E_FAIL && !ran ? "refused" : "ran");
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 3;
  }
  if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  return 2;
}
