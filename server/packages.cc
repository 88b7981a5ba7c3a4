// The package store (adding, listing, finding packages by path) and the answers to the
// agents' deployment requests.
#include "server/packages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/file.h"
#include "server/ini.h"
#include "server/policy.h"
#include "server/props.h"

namespace {

namespace fs = std::filesystem;

// The limit counts components, not characters: eight pass, and a ninth makes srv_SplitPackagePath
// refuse the whole path. SOFTWAREID\VERSION\LANGUAGE uses three of them.
constexpr size_t kMaxPathParts = 8;

// Any failure to read the item gives an empty string, so callers cannot tell a missing item from
// an empty one. srv_AnswerDeployment builds on this: an empty path or name fails
// srv_PackageNameOk, so a request without its item ends as a refusal.
std::string Info(const SpkgPackage* p, const char* name) {
  char buf[1024];
  uint32_t n = sizeof buf;
  if (kst_failed(qvSPKG_GetInfoA(p, name, buf, &n))) return {};
  return std::string(buf);
}

// The length handed over includes the terminating null, hence size() + 1.
bool SetInfo(SpkgPackage* p, const char* name, const std::string& value) {
  return kst_succeeded(qvSPKG_SetInfoA(p, name, value.c_str(), static_cast<uint32_t>(value.size() + 1)));
}

// Undoes srv_SplitPackagePath. The separator is added only once s holds text, so the parts "P" and
// "1.0" give P\1.0.
std::string Joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "\\") + p;
  return s;
}

// The version the agent gives a product whose registration names none: characters 9 to 11 of
// its Software ID, dotted ("KstSmplW2100" -> "2.1.0").
std::string DerivedVersion(const std::string& id) {
  std::string v;
  // Index 8 is the ninth character. An ID of eight characters or fewer gives an empty string,
  // which srv_PackageAdd then refuses as an unusable version; one of nine characters gives a
  // single digit or letter without a dot.
  for (size_t i = 8; i < 11 && i < id.size(); ++i) v += (i > 8 ? "." : "") + std::string(1, id[i]);
  return v;
}

// Every regular file under root by its name relative to root ("/" between folders), sorted.
// False when root holds a symbolic link or anything but files and folders.
bool FilesUnder(const fs::path& root, std::vector<std::string>* out, std::string* why) {
  std::error_code ec;
  out->clear();
  // Advancing with increment(ec) makes an unreadable folder end the loop with ec set, reported
  // after it, instead of throwing.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // This is the status of the entry itself, not of what it points to, so a link fails the plain
    // file test below even when its target is a regular file or a folder.
    const auto st = it->symlink_status(ec);
    if (ec) break;
    const std::string rel = fs::relative(it->path(), root, ec).generic_string();
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) {
      if (why) *why = rel + " is not a plain file";
      return false;
    }
    // The normalised form is not used: what counts is whether the name is accepted, and the list
    // keeps rel.
    std::string normal;
    if (kst_failed(qvSPKG_NormaliseName(rel, &normal))) {
      if (why) *why = rel + " cannot travel in a package";
      return false;
    }
    out->push_back(rel);
  }
  if (ec) {
    if (why) *why = "cannot read " + root.string();
    return false;
  }
  // Directory order is unspecified; sorting gives the same file order on each run.
  std::sort(out->begin(), out->end());
  return true;
}

// Copies the listed files of `from` into a fresh staging folder and puts it in place of the
// package folder `to` (replacing what was there).
KstStatus Store(const std::string& dir, const fs::path& from, const std::vector<std::string>& files,
                const fs::path& to, std::string* why) {
  std::error_code ec;
  const fs::path root = fs::path(dir) / SRV_PACKAGES_DIR;
  // The staging folder lies under the store's own root, so putting it in place is a rename and not
  // a second copy. The random number keeps two adds apart, and the leading dot makes
  // srv_PackageList skip the folder.
  const fs::path staging = root / (".staging-" + std::to_string(std::random_device{}()));
  auto fail = [&](const std::string& reason) {
    fs::remove_all(staging, ec);
    *why = reason;
    return KST_E_FAIL;
  };
  // Needs at least one file, or the staging folder is never made and its rename fails. Both
  // callers see to that: srv_PackageAdd lists Install.pkg first and srv_PackageAddFiles refuses an
  // empty folder.
  for (const auto& rel : files) {
    fs::create_directories((staging / rel).parent_path(), ec);
    if (ec || !fs::copy_file(from / rel, staging / rel, fs::copy_options::overwrite_existing, ec) || ec)
      return fail("cannot copy " + rel);
  }
  // Only the parent is made here. The last component must be absent when staging is renamed to it,
  // since a folder cannot be renamed onto one that holds files.
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail("cannot make " + to.parent_path().string());
  const fs::path old = root / (".old-" + std::to_string(std::random_device{}()));
  // The earlier package is moved aside, not deleted, so its files still exist until the new
  // package is in place.
  if (fs::exists(to, ec)) fs::rename(to, old, ec);
  if (ec) return fail("cannot replace " + to.string());
  fs::rename(staging, to, ec);
  if (ec) return fail("cannot put the package in place");
  // Without an earlier package this path does not exist, which remove_all does not treat as an
  // error. The result is not checked: the new package is already in place.
  fs::remove_all(old, ec);
  return KST_OK;
}

// The mark counts by its existence; the time written into it by srv_MarkAgentUninstall is not read
// here.
bool IsUninstallMarked(const std::string& dir, const std::string& guid) {
  return pfile_Exists(dir + "/agents/" + guid + "/" + SRV_UNINSTALL_MARK);
}

// A package with the answer's type, the request's transaction and the given items.
SpkgPackagePtr Answer(const std::string& type, const SpkgPackage* request,
                      const std::vector<std::pair<const char*, std::string>>& items) {
  SpkgPackage* raw = nullptr;
  if (kst_failed(qvSPKG_Create(&raw))) return nullptr;
  // The owner takes the raw pointer at once, so each early return below releases the package.
  SpkgPackagePtr p(raw);
  if (!SetInfo(raw, "PackageType", type) || !SetInfo(raw, "TransactionGUID", Info(request, "TransactionGUID")))
    return nullptr;
  for (const auto& [name, value] : items)
    if (!SetInfo(raw, name, value)) return nullptr;
  return p;
}

}  // namespace

bool srv_PackageNameOk(const std::string& name) {
  // The search for a character other than "." refuses ".", ".." and longer runs of dots, which
  // would otherwise pass the character check below and could name a parent folder.
  if (name.empty() || name.size() > 63 || name.find_first_not_of('.') == std::string::npos) return false;
  // The character is unsigned because std::isalnum is undefined for negative values, which bytes
  // above 127 would give with a signed char.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

bool srv_SplitPackagePath(const std::string& path, std::vector<std::string>* parts) {
  parts->clear();
  std::string p = path;
  // Only one separator is dropped: "Prod\plugins\" becomes two components, while a second one at
  // the end leaves an empty last component, which is refused. A path of a lone separator becomes
  // empty and is refused too.
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  size_t start = 0;
  for (;;) {
    const size_t end = p.find_first_of("\\/", start);
    parts->push_back(p.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // The check follows the push, so the ninth component is what exceeds the limit. On refusal the
    // parts are cleared, so no caller can go on with half a path.
    if (!srv_PackageNameOk(parts->back()) || parts->size() > kMaxPathParts) return (parts->clear(), false);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The folder is put together from checked components and not from the path as given, so either
// separator leads to the same folder. Whether it exists is left to the caller.
std::string srv_PackageFolder(const std::string& dir, const std::string& path) {
  std::vector<std::string> parts;
  if (!srv_SplitPackagePath(path, &parts)) return {};
  std::string folder = dir + "/" + SRV_PACKAGES_DIR;
  for (const auto& p : parts) folder += "/" + p;
  return folder;
}

KstStatus srv_PackageAdd(const std::string& dir, const std::string& softwareId, const std::string& pkgDir,
                         const std::string& version, const std::string& language, std::string* stored,
                         std::string* why) {
  if (!srv_PackageNameOk(softwareId)) return (*why = "unusable Software ID " + softwareId, KST_E_INVALID_ARG);
  std::string text;
  if (kst_failed(pfile_ReadAll(pkgDir + "/Install.pkg", &text)))
    return (*why = pkgDir + " has no Install.pkg", KST_E_INVALID_ARG);
  SrvIni pkg = srv_ParseIni(text);
  const std::string type = pkg.Value("Install", "Type"), command = pkg.Value("Install", "Command");
  if (type.empty() || command.empty())
    return (*why = "Install.pkg names no [Install] Type and Command", KST_E_INVALID_ARG);
  // Names are relative to pkgDir, and Store copies just what is listed; other files beside
  // Install.pkg stay behind.
  std::vector<std::string> files{"Install.pkg"}, installFiles;
  if (pfile_IsDirectory(pkgDir + "/InstallFiles")) {
    if (!FilesUnder(pkgDir + "/InstallFiles", &installFiles, why)) return KST_E_INVALID_ARG;
    for (const auto& f : installFiles) files.push_back("InstallFiles/" + f);
  }
  if (srv_SameName(type, "Generic")) {
    // The program is the text before the first space, so "setup.sh -q" looks for "setup.sh";
    // quotes have no special meaning. A program in a subfolder must be written with "/", as
    // FilesUnder lists it.
    const std::string program = command.substr(0, command.find(' '));
    if (std::find(installFiles.begin(), installFiles.end(), program) == installFiles.end())
      return (*why = "the installer " + program + " is not in InstallFiles", KST_E_INVALID_ARG);
  } else if (srv_SameName(type, "Preinstall")) {
    const std::string library = pkg.Value("Install", "PreinstallDLL");
    // The library name comes from Install.pkg, so it must be a single component before it is
    // joined to pkgDir.
    if (!srv_PackageNameOk(library) || !pfile_Exists(pkgDir + "/" + library))
      return (*why = "the preinstall library " + library + " is not beside Install.pkg", KST_E_INVALID_ARG);
    files.push_back(library);
  }
  // The option comes first, then Install.pkg, then the Software ID: "MyProduc3070" with neither of
  // the first two gives 3.0.7.
  std::string v = version.empty() ? pkg.Value("Install", "Version") : version;
  if (v.empty()) v = DerivedVersion(softwareId);
  std::string lang = language.empty() ? pkg.Value("Install", "Language") : language;
  if (lang.empty()) lang = "0409";
  // Both values become folder names and may stem from Install.pkg, so they pass the same check as
  // the Software ID; "../1" stops here, before anything is copied.
  if (!srv_PackageNameOk(v) || !srv_PackageNameOk(lang))
    return (*why = "unusable version " + v + " or language " + lang, KST_E_INVALID_ARG);
  const std::vector<std::string> parts{softwareId, v, lang};
  if (kst_failed(Store(dir, pkgDir, files, srv_PackageFolder(dir, Joined(parts)), why))) return KST_E_FAIL;
  *stored = Joined(parts);
  return KST_OK;
}

KstStatus srv_PackageAddFiles(const std::string& dir, const std::string& pkgDir, const std::string& path,
                              std::string* stored, std::string* why) {
  std::vector<std::string> parts, files;
  if (!srv_SplitPackagePath(path, &parts)) return (*why = "unusable package path " + path, KST_E_INVALID_ARG);
  if (!pfile_IsDirectory(pkgDir)) return (*why = pkgDir + " is not a folder", KST_E_INVALID_ARG);
  if (!FilesUnder(pkgDir, &files, why)) return KST_E_INVALID_ARG;
  if (files.empty()) return (*why = pkgDir + " holds no files", KST_E_INVALID_ARG);
  // Joined writes the path in its stored form, so "Prod/plugins/" is stored and reported as
  // Prod\plugins.
  if (kst_failed(Store(dir, pkgDir, files, srv_PackageFolder(dir, Joined(parts)), why))) return KST_E_FAIL;
  *stored = Joined(parts);
  return KST_OK;
}

std::vector<SrvPackageRow> srv_PackageList(const std::string& dir) {
  std::vector<SrvPackageRow> rows;
  const fs::path root = fs::path(dir) / SRV_PACKAGES_DIR;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // Store's ".staging-" and ".old-" folders start with a dot; neither they nor their contents
    // are packages.
    if (it->path().filename().string().rfind('.', 0) == 0) {  // a staging folder
      it.disable_recursion_pending();
      continue;
    }
    // A folder with only subfolders is a step on the way: for KstSmplW2100\2.1.0\0409 the walk
    // passes the first two and makes a row of the third, which holds Install.pkg.
    bool holdsFile = false;
    for (const auto& e : fs::directory_iterator(it->path(), ec))
      if (e.is_regular_file(ec) && !e.is_symlink(ec)) holdsFile = true;
    if (!holdsFile) continue;
    it.disable_recursion_pending();  // its subfolders are part of it
    SrvPackageRow row;
    row.sPath = fs::relative(it->path(), root, ec).generic_string();
    std::replace(row.sPath.begin(), row.sPath.end(), '/', '\\');
    std::vector<std::string> files;
    // The counts stay 0 when FilesUnder refuses the folder, for example because of a link in it;
    // the row is listed all the same.
    if (FilesUnder(it->path(), &files, nullptr))
      for (const auto& f : files) {
        ++row.nFiles;
        row.nBytes += fs::file_size(it->path() / f, ec);
      }
    std::string text;
    if (kst_succeeded(pfile_ReadAll((it->path() / "Install.pkg").string(), &text))) {
      SrvIni pkg = srv_ParseIni(text);
      row.sType = pkg.Value("Install", "Type");
      row.sCommand = pkg.Value("Install", "Command");
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const SrvPackageRow& a, const SrvPackageRow& b) { return a.sPath < b.sPath; });
  return rows;
}

std::string srv_AgentSoftwareId(const std::string& dir) {
  std::string text;
  kst_ignore(pfile_ReadAll(dir + "/server.ini", &text), "a missing file: the default");
  const std::string id = srv_ParseIni(text).Value("Server", "AgentSoftwareID");
  return id.empty() ? std::string(SRV_DEFAULT_AGENT_SOFTWARE_ID) : id;
}

KstStatus srv_MarkAgentUninstall(const std::string& dir, const std::string& guid, int64_t now, uint64_t* version) {
  // The product's ID is read from server.ini on each call and names the policy section that both
  // writes below go to.
  const std::string agentDir = dir + "/agents/" + guid, id = srv_AgentSoftwareId(dir);
  if (kst_failed(pfile_CreateDirs(agentDir)) ||
      kst_failed(pfile_ReplaceAtomic(agentDir + "/" + SRV_UNINSTALL_MARK, std::to_string(now) + "\n")))
    return KST_E_FAIL;
  // A product without "Platforms" is left out of deployment: the removal must name some.
  if (srv_ParseIni(srv_PolicyShow(dir, guid)).Value(id, "Platforms").empty())
    if (KstStatus st = srv_PolicySet(dir, guid, id, ".", "Platforms", "*", version); kst_failed(st)) return st;
  // This is the later of the two writes, so *version ends up with its result.
  return srv_PolicySet(dir, guid, id, ".", "ForceUninstall", "1", version);
}

bool srv_AgentRemovalAsked(const std::string& dir, const std::string& guid) {
  // The mark alone is enough: setting "ForceUninstall" back to 0 does not withdraw a removal asked
  // for through srv_MarkAgentUninstall.
  if (IsUninstallMarked(dir, guid)) return true;
  const std::string v = srv_ParseIni(srv_PolicyShow(dir, guid)).Value(srv_AgentSoftwareId(dir), "ForceUninstall");
  // A missing value is an empty string, which atol turns into 0, so it means not asked.
  return std::atol(v.c_str()) != 0;
}

bool srv_IsDeploymentRequest(const std::string& type) {
  // The comparison is exact, case included. srv_AnswerDeployment treats what is left after its own
  // checks as a plugin request, so a type added here needs a branch there as well.
  for (const char* t : {"PackageRequest", "LegacyPreinstallRequest", "PluginDownloadRequest", "AgentUninstall"})
    if (type == t) return true;
  return false;
}

void srv_AnswerDeployment(const std::string& dir, SrvKeys* keys, SrvStore* store, const std::string& guid,
                          const std::string& type, const SpkgPackage* request,
                          const std::function<void(const std::string&)>& log) {
  if (!srv_IsDeploymentRequest(type)) return;
  // A null package, from a failed Answer or a file that could not be added, ends here as "not
  // queued", so the branches below need no error report of their own.
  auto queue = [&](const std::string& answerType, SpkgPackagePtr p, const std::string& what) {
    if (!p || kst_failed(srv_QueuePackage(dir, keys, store, guid, answerType, p.get())))
      return log(answerType + " " + what + " not queued for " + guid);
    log(answerType + " " + what + " queued for " + guid);
  };
  if (type == "AgentUninstall") {
    if (!srv_AgentRemovalAsked(dir, guid))
      return log("AgentUninstall from " + guid + " left unanswered: nobody asked for its removal");
    return queue("AgentUninstResponse", Answer("AgentUninstResponse", request, {}), "(removal confirmed)");
  }
  const std::string path = Info(request, "Package");
  const std::string folder = srv_PackageFolder(dir, path);
  // An empty folder means that the path was refused. This has to come before the folder is looked
  // up, and it also ensures that parts[0] exists further down.
  if (folder.empty()) return log(type + " from " + guid + " refused: unusable package path");
  if (!pfile_IsDirectory(folder)) return log(type + " from " + guid + ": no package " + path);
  std::vector<std::string> parts;
  kst_ignore(srv_SplitPackagePath(path, &parts) ? KST_OK : KST_E_FAIL, "checked by srv_PackageFolder");

  if (type == "PackageRequest") {
    std::vector<std::string> files;
    std::string why;
    if (!FilesUnder(folder, &files, &why)) return log("PackageRequest from " + guid + ": package " + path + ": " + why);
    // The agent unpacks the answer into its folder for the product, named by the path's first part.
    SpkgPackagePtr p = Answer("PackageResponse", request, {{"SoftwareID", parts[0]}});
    // One file that cannot be added drops the whole answer, so the agent does not get a partial
    // package. The loop then runs on without effect because p is null.
    for (const auto& f : files)
      if (p && kst_failed(qvSPKG_AddFileA(p.get(), f.c_str(), (folder + "/" + f).c_str(), 0))) p.reset();
    return queue("PackageResponse", std::move(p), path);
  }
  // Both other requests want one named file of the package, which the agent unpacks into its
  // folder for the Software ID it sent.
  const bool legacy = type == "LegacyPreinstallRequest";
  const char* nameItem = legacy ? "LegacyPreinstall" : "PluginName";
  const std::string softwareId = Info(request, "SoftwareID"), name = Info(request, nameItem);
  // The name must be a single component, so just files directly in the package folder can be asked
  // for, not those in subfolders.
  if (!srv_PackageNameOk(softwareId) || !srv_PackageNameOk(name))
    return log(type + " from " + guid + " refused: unusable SoftwareID or " + nameItem);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is answered as if the file were not there.
  if (!fs::is_regular_file(fs::symlink_status(folder + "/" + name, ec)))
    return log(type + " from " + guid + ": package " + path + " holds no " + name);
  const std::string answerType = legacy ? "LegacyPreinstallResponse" : "PluginDownloadResponse";
  // The item that named the file in the request goes back under the same name, next to the
  // Software ID that the agent sent.
  SpkgPackagePtr p = Answer(answerType, request, {{"SoftwareID", softwareId}, {nameItem, name}});
  if (p && kst_failed(qvSPKG_AddFileA(p.get(), name.c_str(), (folder + "/" + name).c_str(), 0))) p.reset();
  queue(answerType, std::move(p), path + "\\" + name);
}
