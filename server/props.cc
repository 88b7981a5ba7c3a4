// Property copies, "RequestProps" and "PropsResponse".
#include "server/props.h"
#include "server/packages.h"
#include "server/tasks.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "platform/file.h"
#include "server/ini.h"
#include "server/policy.h"

namespace {

namespace fs = std::filesystem;

using Ini = SrvIni;
inline bool SameName(const std::string& a, const std::string& b) { return srv_SameName(a, b); }
inline Ini Parse(const std::string& raw) { return srv_ParseIni(raw); }
inline std::string Write(const Ini& ini) { return srv_WriteIni(ini); }

uint64_t ReadNumber(const std::string& path) {
  std::string text;
  // A file that cannot be read counts as 0, which srv_AfterAgentPackage takes as "not published"
  // or "nothing sent yet".
  if (kst_failed(pfile_ReadAll(path, &text))) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Returns an empty string on success and the error text otherwise, so callers test for empty().
// The size passed includes the terminating NUL.
std::string SetInfo(SpkgPackage* p, const char* name, const std::string& value) {
  return kst_succeeded(qvSPKG_SetInfoA(p, name, value.c_str(), static_cast<uint32_t>(value.size() + 1)))
             ? std::string()
             : std::string("cannot set ") + name;
}

// Every file of the repository, by its name relative to it ("Task/PROD.ini"), but the policy
// folder, whose parts go out with the agent's own (srv_PolicyFilesFor).
KstStatus AddRepository(SpkgPackage* p, const std::string& repo, size_t* count) {
  std::error_code ec;
  *count = 0;
  // The error_code forms keep the walk from throwing; an error while advancing ends the loop and
  // is turned into a failure after it.
  for (fs::recursive_directory_iterator it(repo, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // generic_string uses "/" on each platform, which the prefix tests below and the names in the
    // package rely on.
    std::string rel = fs::relative(it->path(), repo, ec).generic_string();
    if (rel.rfind("Policy/", 0) == 0) continue;
    if (rel.rfind("Task/", 0) == 0) continue;  // tasks are built per agent (server/tasks.cc)
    if (ec || kst_failed(qvSPKG_AddFileA(p, rel.c_str(), it->path().string().c_str(), 0))) return KST_E_FAIL;
    ++*count;
  }
  return ec ? KST_E_FAIL : KST_OK;
}

// The policy parts for this agent and their part list.
KstStatus AddPolicies(SpkgPackage* p, const std::string& dir, const std::string& guid, size_t* count) {
  std::vector<std::pair<std::string, std::string>> files;
  if (KstStatus st = srv_PolicyFilesFor(dir, guid, &files); kst_failed(st)) return st;
  for (const auto& [name, path] : files) {
    if (kst_failed(qvSPKG_AddFileA(p, name.c_str(), path.c_str(), 0))) return KST_E_FAIL;
    // Adds to the count without resetting it, so this has to run after AddRepository, which starts
    // the count at 0.
    ++*count;
  }
  return KST_OK;
}

}  // namespace

std::string srv_MergeProps(const std::string& held, const std::string& report, bool bFull) {
  Ini in = Parse(report);
  // Even a full report is parsed and written again, so the stored copy has the server's own text
  // form whatever the report's line ends were.
  if (bFull) return Write(in);
  Ini copy = Parse(held);
  for (const auto& s : in.sections) {
    bool bDrop = false;
    // The whole section is searched before a key is applied, so the marker works wherever it
    // stands. A value of "0" or one without a number does not drop the section.
    for (const auto& [k, v] : s.keys)
      if (SameName(k, "##Delete##") && std::atol(v.c_str()) != 0) bDrop = true;
    if (bDrop) {
      // Other keys sent beside a set marker are ignored, since the section is skipped from here.
      copy.Drop(s.sName);
      continue;
    }
    copy.Get(s.sName);
    for (const auto& [k, v] : s.keys)
      if (!SameName(k, "##Delete##")) copy.Set(s.sName, k, v);
  }
  return Write(copy);
}

std::string srv_PropsVersion(const std::string& props) {
  return Parse(props).Value("PropsVersion", "Version");
}

std::string srv_PropsValue(const std::string& props, const std::string& section, const std::string& key) {
  return Parse(props).Value(section, key);
}

KstStatus srv_QueuePackage(const std::string& dir, SrvKeys* keys, SrvStore* store,
                           const std::string& guid, const std::string& type, const SpkgPackage* package) {
  std::string outbox = dir + "/agents/" + guid + "/outbox", path;
  if (kst_failed(pfile_CreateDirs(outbox)) || kst_failed(pfile_MakeTempName(outbox, "pkg", 0, &path)))
    return KST_E_FAIL;
  uint64_t id = 0;
  // The file is written before the store learns of it, so a queue entry does not point at an
  // unfinished package. If either step fails, the file is deleted again.
  if (kst_failed(qvSPKG_WriteToFile(package, keys->priv.get(), path)) ||
      kst_failed(store->Enqueue(guid, type, path, static_cast<int64_t>(std::time(nullptr)), &id))) {
    kst_ignore(pfile_Delete(path), "clean-up of a failed queueing");
    return KST_E_FAIL;
  }
  return KST_OK;
}

KstStatus srv_PublishRepository(const std::string& dir, uint64_t* version) {
  // Checked before the counter moves, so a server folder without a repository does not use up a
  // number.
  if (!pfile_IsDirectory(dir + "/" + SRV_REPOSITORY_DIR)) return KST_E_NOT_FOUND;
  const std::string path = dir + "/" + SRV_REPOSITORY_VERSION;
  const uint64_t v = ReadNumber(path) + 1;
  // Nothing is sent from here. Raising the number makes srv_AfterAgentPackage queue a response
  // when an agent's next package arrives.
  KstStatus st = pfile_ReplaceAtomic(path, std::to_string(v) + "\n");
  if (kst_succeeded(st)) *version = v;
  return st;
}

void srv_AfterAgentPackage(const std::string& dir, SrvKeys* keys, SrvStore* store,
                           const std::string& guid, const std::string& type,
                           const SpkgPackage* package, const std::function<void(const std::string&)>& log) {
  const std::string agentDir = dir + "/agents/" + guid;
  const std::string propsPath = agentDir + "/" + SRV_PROPS_FILE;
  std::string held;
  // Read before the report is applied: the merge needs the old copy, and the "PropsVersion" branch
  // compares against its version.
  kst_ignore(pfile_ReadAll(propsPath, &held), "a missing file: none held yet");
  srv_AnswerDeployment(dir, keys, store, guid, type, package, log);

  if (type == "FullProps" || type == "IncProps" || type == "UpdateProps") {
    std::string report;
    if (kst_failed(qvSPKG_ReadFile(package, SRV_PROPS_FILE, 64u << 20, &report))) {
      log("props " + guid + " " + type + " without Props.ini");
    } else if (kst_failed(pfile_CreateDirs(agentDir)) ||
               kst_failed(pfile_ReplaceAtomic(propsPath, srv_MergeProps(held, report, type == "FullProps")))) {
      log("props " + guid + " not stored");
    } else {
      kst_ignore(pfile_ReadAll(propsPath, &held), "read back only for the log line");
      log("props " + guid + " " + type + " applied, version " + srv_PropsVersion(held));
    }
  } else if (type == "PropsVersion") {
    char buf[256];
    uint32_t n = sizeof buf;
    std::string theirs = kst_succeeded(qvSPKG_GetInfoA(package, "PropsVersion", buf, &n)) ? buf : "";
    const std::string mine = srv_PropsVersion(held);
    // Any difference counts, not just a newer agent version: the agent at 20260102000000 and the
    // server at 20260101000000 queue a request naming the latter. If neither side has a version,
    // both are empty and nothing is asked.
    if (theirs != mine) {
      SpkgPackage* raw = nullptr;
      if (kst_succeeded(qvSPKG_Create(&raw))) {
        SpkgPackagePtr p(raw);
        if (SetInfo(raw, "PackageType", "RequestProps").empty() && SetInfo(raw, "PropsVersion", mine).empty() &&
            kst_succeeded(srv_QueuePackage(dir, keys, store, guid, "RequestProps", raw)))
          log("props " + guid + " at " + theirs + ", server holds " + (mine.empty() ? "none" : mine) +
              ": RequestProps queued");
      }
    }
  }

  // The repository goes out once per publication.
  const uint64_t published = ReadNumber(dir + "/" + SRV_REPOSITORY_VERSION);
  const std::string sentPath = agentDir + "/" + SRV_REPOSITORY_SENT;
  // With 3 published and 2 sent the response is built, and the mark then becomes 3, so later
  // packages return here until number 4. srv_PolicySet moves policy.version and not this number,
  // so a policy edit travels with a publication.
  if (published == 0 || ReadNumber(sentPath) >= published) return;
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return;
  SpkgPackagePtr p(raw);
  size_t files = 0, taskFiles = 0;
  // The order counts: AddRepository zeroes the file count that AddPolicies adds to. The first
  // failure ends the chain before the sent mark is written, so the agent's next package tries
  // again.
  if (!SetInfo(raw, "PackageType", "PropsResponse").empty() ||
      kst_failed(AddRepository(raw, dir + "/" + SRV_REPOSITORY_DIR, &files)) ||
      kst_failed(AddPolicies(raw, dir, guid, &files)) ||
      kst_failed(srv_AddAgentTasks(raw, dir, guid, published, &taskFiles)) ||
      kst_failed(pfile_CreateDirs(agentDir)) ||
      kst_failed(srv_QueuePackage(dir, keys, store, guid, "PropsResponse", raw))) {
    log("repository " + std::to_string(published) + " not queued for " + guid);
    return;
  }
  // Marked after queueing, so an interruption between the two repeats the response instead of
  // losing it.
  if (kst_failed(pfile_ReplaceAtomic(sentPath, std::to_string(published) + "\n")))
    log("repository " + std::to_string(published) + " not marked as sent to " + guid);
  log("repository " + std::to_string(published) + " queued for " + guid + " (" +
      std::to_string(files + taskFiles) + " files)");
}
