/*
 * Prints one row for each product that the policy file or the history file names, as text or JSON.
 * kstctl_Deployments checks the agent directory, has ProductIds merge the names from both files
 * into one list without repeats, and has Read build a Deployment for each name from the plugin
 * registry, the policy and the history. Both output forms work from those finished rows, so no
 * source is read while printing. A product that a source doesn't know still gets its row, with the
 * defaults standing in.
 */
#include "tools/kstctl/kstctl_deploy.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "libs/comn/profile.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "service/deploy/deploy_history.h"
#include "tools/kstctl/kstctl_json.h"

namespace {

constexpr const wchar_t* kPluginRoot = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins";
// The communication's own section of the history file (its event bit), not a product.
constexpr const wchar_t* kCommSection = L"SPIPE2000";

// One output row. Read assigns the policy and history fields every time, while bRegistered and
// installedVersion keep these defaults when the plugin key or its Version can't be read.
struct Deployment {
  std::string id;
  bool bRegistered = false;
  std::string installedVersion;
  std::string policy;  // "install", "remove" or "none"
  int32_t status = DEPLOY_NEVER_REQUESTED;
  std::string package, requestedAt, installedAt;
  int32_t retries = 0, retryLimit = 3;
  uint32_t eventMask = 0;
};

// Both request codes share one name, so only the JSON output, which also prints the number, tells
// them apart. A code without a case here becomes "unknown" rather than an error.
const char* StateName(int32_t s) {
  switch (s) {
    case DEPLOY_REQUESTED:
    case DEPLOY_REQUESTED_OTHER: return "requested";
    case DEPLOY_INSTALLING: return "installing";
    case DEPLOY_IDLE: return "idle";
    case DEPLOY_FAILED: return "failed";
    case DEPLOY_REBOOT_PENDING: return "reboot pending";
    case DEPLOY_NEVER_REQUESTED: return "never requested";
    default: return "unknown";
  }
}

// "YYYYMMDDhhmmss" as "YYYY-MM-DD hh:mm:ss"; anything else as it is.
std::string Stamp(const std::wstring& w) {
  const std::string s = text_WideToUtf8(w);
  // An empty stamp fails the length test and comes back empty, which JSON shows as null and the
  // text row uses to leave out the last installation. Only length and digits are tested, not
  // whether the date exists: 20261219183000 becomes 2026-12-19 18:30:00.
  if (s.size() != 14 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return s;
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) + ":" +
         s.substr(10, 2) + ":" + s.substr(12, 2);
}

// Empty stands for "not known" in a row, so it becomes a bare null and not an empty JSON string.
std::string JsonOrNull(const std::string& s) { return s.empty() ? "null" : kstctl_JsonText(s); }

// The order of the tests gives the order of the printed IDs, lowest first. Bits without a test
// here are dropped silently.
std::vector<int> EventIds(uint32_t mask) {
  std::vector<int> ids;
  if (mask & DEPLOY_EVENT_INSTALL_FAILED) ids.push_back(2201);
  if (mask & DEPLOY_EVENT_RETRY_LIMIT) ids.push_back(2202);
  if (mask & DEPLOY_EVENT_DISK_SPACE) ids.push_back(2204);
  if (mask & DEPLOY_EVENT_PLATFORM) ids.push_back(2216);
  return ids;
}

// The policy's product list first, in its order, then what only the history knows.
std::vector<std::wstring> ProductIds(const std::wstring& policy, const std::wstring& history) {
  std::vector<std::wstring> ids;
  auto add = [&](const std::wstring& id) {
    // Names are compared without regard to case and the first spelling is kept, so a product in
    // both files gets one row, under the policy's spelling.
    if (id.empty() || text_EqualNoCase(id, kCommSection)) return;
    for (const auto& have : ids)
      if (text_EqualNoCase(have, id)) return;
    ids.push_back(id);
  };
  // Reads ID1, ID2 and so on until a lookup returns a negative result, which is the only way out
  // of the loop. A gap in the numbering therefore ends the list, while an entry that is present
  // but empty is passed over by add.
  for (int n = 1;; ++n) {
    wchar_t buf[260] = {};
    if (qrvmcomn_GetProfileStringW(L"SoftwareID", (L"ID" + std::to_wstring(n)).c_str(), L"", buf, 260,
                                   policy.c_str()) < 0)
      break;
    add(buf);
  }
  std::vector<std::wstring> sections;
  // A history that can't be read isn't an error: the products of the policy are still listed.
  kst_ignore(KstStatus(qrvmcomn_ReadProfileSectionNames(history.c_str(), &sections)), "no history: none");
  for (const auto& s : sections) add(s);
  return ids;
}

// Never reports a failure: whatever a source lacks shows up as a default, an empty text or a zero
// in the row.
Deployment Read(const std::wstring& id, const std::wstring& policy, const std::wstring& history) {
  Deployment d;
  d.id = text_WideToUtf8(id);
  RegKey key;
  // The key alone makes a product installed. Without a readable Version the text row says
  // "installed -" and JSON gives a null version.
  if (reg_OpenKey(REG_HKLM, std::wstring(kPluginRoot) + L"\\" + id, &key) == KST_OK) {
    d.bRegistered = true;
    std::wstring v;
    if (reg_GetString(&key, L"Version", &v, 520) == KST_OK) d.installedVersion = text_WideToUtf8(v);
    reg_CloseKey(&key);
  }
  const bool bInstall = qrvmcomn_GetProfileInt(id.c_str(), L"ForceInstall", 0, policy.c_str()) != 0;
  const bool bRemove = qrvmcomn_GetProfileInt(id.c_str(), L"ForceUninstall", 0, policy.c_str()) != 0;
  // Removal wins when the policy forces both.
  d.policy = bRemove ? "remove" : bInstall ? "install" : "none";
  d.retryLimit = qrvmcomn_GetProfileInt(id.c_str(), L"InstallRetryLimit", 3, policy.c_str());
  d.status = deploy_GetRequestStatus(history, id);
  d.package = text_WideToUtf8(deploy_GetInstallPackage(history, id));
  d.requestedAt = Stamp(deploy_GetLastTimeRequest(history, id));
  d.installedAt = Stamp(deploy_GetLastTimeInstallation(history, id));
  d.retries = deploy_GetInstallRetryNum(history, id);
  d.eventMask = deploy_GetEventMask(history, id);
  return d;
}

bool Requested(const Deployment& d) { return d.status == DEPLOY_REQUESTED || d.status == DEPLOY_REQUESTED_OTHER; }

}  // namespace

int kstctl_Deployments(const std::string& agentDir, bool bJson, std::ostream& out, std::ostream& err) {
  if (agentDir.empty() || !pfile_IsDirectory(agentDir)) {
    err << "kstctl: the agent directory is not known (start the agent, or give --dir)\n";
    return 2;
  }
  const std::wstring dir = text_Utf8ToWide(agentDir);
  const std::wstring history = dir + L"/history.log", policy = dir + L"/AgentDB/Policy/Policy.ini";
  // The mode is set by a call that names no key, so it is switched back once the last row is read,
  // for later registry calls in this process.
  reg_SetReadOnly(true);  // a look only
  std::vector<Deployment> rows;
  for (const auto& id : ProductIds(policy, history)) rows.push_back(Read(id, policy, history));
  reg_SetReadOnly(false);

  if (bJson) {
    out << "[";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Deployment& d = rows[i];
      out << (i ? ",\n " : "\n ") << "{\"softwareId\": " << kstctl_JsonText(d.id) << ", \"installed\": "
          << (d.bRegistered ? "true" : "false") << ", \"installedVersion\": " << JsonOrNull(d.installedVersion)
          << ", \"policy\": " << kstctl_JsonText(d.policy) << ", \"status\": " << d.status << ", \"state\": "
          << kstctl_JsonText(StateName(d.status)) << ", \"pendingRequest\": ";
      // The package and time count as a pending request only in the two requested states;
      // "lastPackage" below gives the package in every state.
      if (Requested(d))
        out << "{\"package\": " << JsonOrNull(d.package) << ", \"requestedAt\": " << JsonOrNull(d.requestedAt) << "}";
      else
        out << "null";
      out << ", \"lastPackage\": " << JsonOrNull(d.package) << ", \"retries\": " << d.retries
          << ", \"retryLimit\": " << d.retryLimit << ", \"lastInstallation\": " << JsonOrNull(d.installedAt)
          << ", \"rebootPending\": " << (d.status == DEPLOY_REBOOT_PENDING ? "true" : "false")
          << ", \"eventsRaised\": [";
      const auto ids = EventIds(d.eventMask);
      for (size_t k = 0; k < ids.size(); ++k) out << (k ? ", " : "") << ids[k];
      out << "]}";
    }
    // With no rows the opening bracket is closed on the same line, giving "[]".
    out << (rows.empty() ? "]\n" : "\n]\n");
    return 0;
  }
  if (rows.empty()) out << "No deployments.\n";
  for (const Deployment& d : rows) {
    out << d.id << "  "
        << (d.bRegistered ? "installed " + (d.installedVersion.empty() ? std::string("-") : d.installedVersion)
                          : std::string("not installed"))
        << "  policy " << d.policy << "  " << StateName(d.status);
    // The text form names the package only while a request is open.
    if (Requested(d)) out << " (" << (d.package.empty() ? "-" : d.package) << " at " << d.requestedAt << ")";
    out << "  retries " << d.retries << "/" << d.retryLimit;
    if (!d.installedAt.empty()) out << "  last installation " << d.installedAt;
    if (d.status == DEPLOY_REBOOT_PENDING) out << "  REBOOT PENDING";
    const auto ids = EventIds(d.eventMask);
    if (!ids.empty()) {
      out << "  events";
      for (int e : ids) out << " " << e;
    }
    out << "\n";
  }
  return 0;
}
