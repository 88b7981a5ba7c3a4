// The machine's facts for section "SystemInfo": the common library's getters, each given the
// room of 260 characters, and the platform's language and fixed-drive facts.
#include "libs/comn/machine.h"
#include "platform/machine.h"
#include "service/props/props_sysinfo.h"

namespace {

// Binds each fact of the property source to a library or platform call. Most facts are texts and
// share one adapter; the processor count, system version, language and drives need their own
// lambdas because their types differ. Building the source asks the machine nothing: the calls run
// when a collection invokes the getters.
constexpr uint32_t kRoom = 260;

// The returned function keeps only the getter's pointer and makes its own zeroed buffer at each
// call. On failure the output is emptied, so text left in the buffer can't reach the caller.
PropsSystemSource::Text text(int32_t (*getter)(wchar_t*, uint32_t)) {
  return [getter](std::wstring* out) -> KstStatus {
    wchar_t buf[kRoom] = {};
    int32_t s = getter(buf, kRoom);
    *out = kst_succeeded(s) ? buf : L"";
    return s;
  };
}

}  // namespace

PropsSystemSource props_MachineSystemSource() {
  PropsSystemSource src;
  src.computerName = text(qrvmcomn_get_computer_name);
  src.userName = text(qrvmcomn_get_user_name);
  src.domainName = text(qrvmcomn_get_domain_name);
  src.workgroupName = text(qrvmcomn_get_workgroup_name);
  src.processor = text(qrvmcomn_get_processor);
  src.numProcessors = [](int32_t* out) -> KstStatus {
    uint32_t n = 0;
    int32_t s = qrvmcomn_get_num_processors(&n);
    *out = kst_succeeded(s) ? static_cast<int32_t>(n) : 0;
    return s;
  };
  src.processorSpeed = text(qrvmcomn_get_processor_speed);
  src.cpuId = text(qrvmcomn_get_cpu_id);
  src.osType = text(qrvmcomn_get_os_type_2);
  src.platformCode = text(qrvmcomn_get_platform_2);
  src.osVersion = [](PropsOsVersion* out) -> KstStatus {
    wchar_t version[kRoom] = {}, csd[kRoom] = {};
    uint32_t build = 0;
    int32_t s = qrvmcomn_get_os_version(version, kRoom, &build, csd, kRoom);
    // Returns before out is touched, so a failed call leaves the caller's structure as it was.
    if (kst_failed(s)) return s;
    out->szVersion = version;
    out->nBuild = static_cast<int32_t>(build);
    out->szCsd = csd;
    return s;
  };
  src.osOemId = text(qrvmcomn_get_os_oemid);
  src.totalMemory = text(qrvmcomn_get_total_memory);
  src.freeMemory = text(qrvmcomn_get_free_memory);
  src.ipAddr = text(qrvmcomn_get_ip_addr);
  src.ipHostName = text(qrvmcomn_get_ip_hostname);
  src.ipxAddr = text(qrvmcomn_get_ipx_addr);
  src.netAddr = text(qrvmcomn_get_net_addr);
  src.systemTime = text(qrvmcomn_get_system_time);
  src.timeZone = text(qrvmcomn_get_time_zone_info);
  src.userLangId = [](uint16_t* out) { return machine_GetUserLangId(out); };
  src.fixedDrives = [](std::vector<PropsDrive>* out) -> KstStatus {
    std::vector<MachineDrive> drives;
    KstStatus s = machine_GetFixedDrives(&drives);
    // Replaces whatever the caller's list held. The status is passed on even if drives were
    // listed, and props_CollectSystemInfo drops the list on failure.
    out->clear();
    for (const MachineDrive& d : drives) out->push_back({d.cLetter, d.nTotal, d.nFree});
    return s;
  };
  return src;
}
