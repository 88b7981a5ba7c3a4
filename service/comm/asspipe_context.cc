// The communication modules' context record and its defaults (a real clock and generator,
// silent logs, storage of its own for the values the service core normally provides).
#include "service/comm/asspipe_context.h"

#include <cstdlib>
#include <ctime>

#include "platform/file.h"

namespace {

// Storage behind the default record, so that an unwired module never follows a null pointer.
struct DefaultStorage {
  qvSLL2 sendQueue = nullptr;
  qvSLL2 pending = nullptr;
  std::atomic<int32_t> nCommInterval{0};
  std::atomic<int64_t> tNextComm{0};
  std::atomic<int32_t> bIntervalChanged{0};
  std::atomic<int32_t> bCommBroughtForward{0};
  std::atomic<int32_t> bRetryArmed{0};
  std::atomic<int32_t> nRetryCount{0};
  std::atomic<int32_t> bBusy{0};
  void* hHttpServer = nullptr;
  void* hNet = nullptr;
  QVWQHANDLE hWorkQueue = nullptr;
};

DefaultStorage& Storage() {
  static DefaultStorage s;
  return s;
}

CommContext& Current() {
  static CommContext ctx;
  return ctx;
}

}  // namespace

CommContext::CommContext()
    : pfnAgentGuid([] { return std::wstring(); }),
      pfnNow([] { return static_cast<int64_t>(std::time(nullptr)); }),
      pfnRand([] { return std::rand() & COMM_RAND_MAX; }),
      pfnSrand([](uint32_t seed) { std::srand(seed); }),
      pfnInfo([](uint32_t, std::wstring_view, int32_t) {}),
      pfnError([](uint32_t, std::wstring_view, int32_t) {}),
      pfnDeleteFile([](const std::string& path) { return pfile_Delete(path); }),
      ppSendQueue(&Storage().sendQueue),
      ppPendingTransactions(&Storage().pending),
      pnCommInterval(&Storage().nCommInterval),
      ptNextComm(&Storage().tNextComm),
      pbIntervalChanged(&Storage().bIntervalChanged),
      pbCommBroughtForward(&Storage().bCommBroughtForward),
      pbRetryArmed(&Storage().bRetryArmed),
      pnRetryCount(&Storage().nRetryCount),
      pbBusy(&Storage().bBusy),
      phHttpServer(&Storage().hHttpServer),
      phNet(&Storage().hNet),
      phWorkQueue(&Storage().hWorkQueue) {}

const CommContext& comm_Ctx() { return Current(); }

void comm_SetContext(CommContext ctx) { Current() = std::move(ctx); }

std::wstring comm_AgentPath(std::wstring_view name) {
  std::wstring p = comm_Ctx().szInstallDir;
  p += L'/';
  p += name;
  return p;
}
