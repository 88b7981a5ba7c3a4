// The facts source of the machine getters (the real machine or a test's), the facts kept once
// per process, and the per-thread attachment count.
#include <atomic>
#include <chrono>
#include <mutex>

#include "libs/comn/machine.h"
#include "libs/comn/machine_cache.h"
#include "platform/family.h"
#include "platform/net.h"

namespace {

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const QrvmFactsSource kSystem = {
    machine_GetComputerName, machine_GetUserName, machine_GetDomainName, machine_GetWorkgroupName,
    machine_GetCpu,          machine_GetMemory,   machine_GetOsInfo,     machine_GetTimeZone,
    net_GetIpAddresses,      net_GetMacAddresses, pfile_GetSpace,        net_IsDialUpLogon,
    family_IsNT,             SystemNow,
};

// Guards the source pointer and the kept facts. Getters copy what they need under it and
// call the source outside it, except for the one-time reads of the kept facts.
std::mutex g_mu;
const QrvmFactsSource* g_source = &kSystem;
bool g_bCpuKept = false;
KstStatus g_cpuStatus = KST_OK;
MachineCpuInfo g_cpu;
bool g_bOsKept = false;
KstStatus g_osStatus = KST_OK;
MachineOsInfo g_os;

std::atomic<uint32_t> g_nAttached{0};
// A thread that ends still attached is counted out when it ends.
struct Attachment {
  bool bAttached = false;
  ~Attachment() {
    if (bAttached) g_nAttached.fetch_sub(1);
  }
};
thread_local Attachment t_attachment;

void ClearLocked() {
  g_bCpuKept = false;
  g_cpu = MachineCpuInfo{};
  g_bOsKept = false;
  g_os = MachineOsInfo{};
}

}  // namespace

const QrvmFactsSource& qrvmcomn_SystemFactsSource() { return kSystem; }

void qrvmcomn_SetFactsSource(const QrvmFactsSource* source) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_source = source ? source : &kSystem;
  ClearLocked();
}

const QrvmFactsSource& machine_internal_Source() {
  std::lock_guard<std::mutex> lock(g_mu);
  return *g_source;
}

KstStatus machine_internal_Cpu(MachineCpuInfo* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_bCpuKept) {
    g_cpu = MachineCpuInfo{};
    g_cpuStatus = g_source->cpu(&g_cpu);
    g_bCpuKept = true;
  }
  *out = g_cpu;
  return g_cpuStatus;
}

KstStatus machine_internal_Os(MachineOsInfo* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_bOsKept) {
    g_os = MachineOsInfo{};
    g_osStatus = g_source->osInfo(&g_os);
    g_bOsKept = true;
  }
  *out = g_os;
  return g_osStatus;
}

int32_t qrvmcomn_UnInitNetAPI() {
  std::lock_guard<std::mutex> lock(g_mu);
  ClearLocked();
  return KST_OK;
}

int32_t qvSO_ThreadAttach() {
  if (!t_attachment.bAttached) {
    t_attachment.bAttached = true;
    g_nAttached.fetch_add(1);
  }
  return KST_OK;
}

int32_t qvSO_ThreadDetach() {
  if (t_attachment.bAttached) {
    t_attachment.bAttached = false;
    g_nAttached.fetch_sub(1);
  }
  return KST_OK;
}

uint32_t qvSO_AttachedThreadCount() { return g_nAttached.load(); }
