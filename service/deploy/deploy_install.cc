// Installation from a package folder, and the "PackageResponse" that brings a package.
#include "service/deploy/deploy_install.h"

#include <cwchar>
#include <memory>
#include <utility>

#include "common/limits.h"
#include "common/text.h"
#include "libs/comn/log.h"
#include "libs/comn/profile.h"
#include "libs/spipe/package.h"
#include "libs/uaconv/uaconv.h"
#include "platform/dylib.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "service/comm/asspipe_sendqueue.h"
#include "service/deploy/deploy_agent_removal.h"
#include "service/deploy/deploy_context.h"
#include "service/deploy/deploy_history.h"
#include "service/deploy/deploy_settings.h"

namespace {

// Unpacks a product's package and starts the installer that its Install.pkg names.
// deploy_OnPackageResponse replaces the package folder and passes on to deploy_InstallPackage,
// which also works alone on a folder already filled. That one checks the program path, builds the
// command line and branches on Type: Generic starts a process and leaves its end to a watcher,
// Preinstall calls a library inside the agent and reloads the plugins. The request status in the
// history links the calls: while it reads DEPLOY_INSTALLING, a new package is ignored and no
// second generic installer starts.
constexpr const wchar_t* kModule = L"deploy_InstallPackage";
constexpr const wchar_t* kPluginRoot = L"SOFTWARE\\Quorvane\\Kestrane\\Application Plugins";
constexpr const wchar_t* kDefaultLanguage = L"0409";

std::wstring ReadString(const std::wstring& file, const wchar_t* section, const wchar_t* key,
                        const wchar_t* def, size_t room) {
  std::wstring buf(room, L'\0');
  if (qrvmcomn_GetProfileStringW(section, key, def, buf.data(), uint32_t(room), file.c_str()) < 0)
    return def;
  // The buffer was made room characters long; uncut, its trailing zeros would count in comparisons
  // and end up inside command lines.
  buf.resize(wcsnlen(buf.c_str(), room));
  return buf;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) { return text_EqualNoCase(a, b); }

// The product's "Language" value in the plugin registry; a failure changes nothing else.
void StoreLanguage(const std::wstring& softwareId, const std::wstring& code) {
  RegKey key;
  if (kst_failed(reg_CreateKey(REG_HKLM, std::wstring(kPluginRoot) + L"\\" + softwareId, &key))) return;
  kst_ignore(reg_SetString(&key, L"Language", code), "the language code is informative only");
  kst_ignore(reg_FlushKey(&key), "writes are durable already");
}

// The program inside "InstallFiles" must be executable: the package format carries no modes.
void MakeExecutable(const std::string& path) {
  uint32_t mode = 0;
  // Only the owner's bits are added: 0644 becomes 0744.
  if (kst_succeeded(pfile_GetMode(path, &mode)))
    kst_ignore(pfile_SetMode(path, mode | 0700), "the start reports a program it cannot run");
}

// Starts the installer as a process and returns while it may still run. DEPLOY_INSTALLING is
// written only after a successful start, so a failed start ends in DEPLOY_FAILED and does not
// block the next attempt.
KstStatus RunGeneric(const std::wstring& id, std::wstring language, const std::wstring& cmdline,
                     const std::string& program) {
  const DeployContext& c = deploy_Ctx();
  const std::wstring history = c.pfnHistoryPath();
  if (deploy_GetRequestStatus(history, id) == DEPLOY_INSTALLING) return KST_OK;
  c.pfnInfo(0x12, cmdline);
  if (language.empty()) language = kDefaultLanguage;
  StoreLanguage(id, language);

  MakeExecutable(program);
  PProcess proc;
  PStartOptions options;
  if (kst_failed(pproc_Start(cmdline, options, &proc))) {
    deploy_MarkInstallFailed(id);
    return KST_E_FAIL;
  }
  kst_ignore(deploy_SetRequestStatus(history, id, DEPLOY_INSTALLING), "the watcher records the end");
  kst_ignore(pproc_WaitForInputIdle(proc, 10000), "the installer is running either way");
  if (id == c.pfnAgentSoftwareID()) {
    // The agent's own installer replaces the agent and stops the service: nothing watches it.
    pproc_Close(proc);
    deploy_SetAgentRemovalPending();
    return KST_OK;
  }
  // The process handle moves into the watch and the watch into the callback, so neither may be
  // used here afterwards.
  auto watch = std::make_unique<InstallWatch>();
  watch->hProcess = std::move(proc);
  watch->szSoftwareID = id;
  watch->szLanguageCode = language;
  watch->bInstall = 1;
  c.pfnStartWatcher(std::move(watch));
  return KST_OK;
}

using InstallSoftwareFn = int (*)(const char* softwareId, const char* commandLine);

// Runs the installation inside the agent's process on the calling thread, so the outcome is known
// on return. Unlike RunGeneric it neither touches the request status nor starts a watcher.
KstStatus RunPreinstall(const std::wstring& id, const InstallPkg& pkg,
                        const std::wstring& cmdline) {
  const DeployContext& c = deploy_Ctx();
  if (pkg.szPreinstallDLL.empty()) return KST_E_FAIL;
  const std::wstring libPath = deploy_PackageFile(id, pkg.szPreinstallDLL);
  if (libPath.empty()) return KST_E_FAIL;
  c.pfnInfo(0x13, libPath);
  PDylib lib;
  PDylibError err;
  if (kst_failed(pdylib_Load(text_WideToUtf8(libPath), &lib, &err))) {
    log_errorW(kModule, L"the preinstall library %ls does not load: %hs", libPath.c_str(), err.text.c_str());
    return KST_E_FAIL;
  }
  void* sym = nullptr;
  if (kst_failed(pdylib_Symbol(lib, "Install_Software", &sym)) || !sym) return KST_E_FAIL;
  // Cut after the conversion because the limits count bytes here, and a wide character may take
  // more than one.
  const std::string id8 = StandardUtoA(id).substr(0, KST_MAX_PATH - 1);
  const std::string cmd8 = StandardUtoA(cmdline).substr(0, DEPLOY_MAX_COMMAND_LINE);
  const int ok = reinterpret_cast<InstallSoftwareFn>(sym)(id8.c_str(), cmd8.c_str());
  // Only the integer result outlives the call, so the library can go before the result is
  // examined.
  pdylib_Free(lib);
  if (ok == 0) {
    c.pfnInfo(0x14, id);
    return KST_E_FAIL;
  }
  // The installation is complete at this point, so a new plugin can be picked up at once; the
  // generic path cannot do this, as its installer is still running.
  c.pfnReloadPlugins();
  return KST_OK;
}

}  // namespace

// A missing file or key leaves Type and Command empty, which deploy_InstallPackage refuses; only
// the language has a default of its own.
InstallPkg deploy_ReadInstallPkg(const std::wstring& path) {
  InstallPkg p;
  p.szType = ReadString(path, L"Install", L"Type", L"", 64);
  p.szCommand = ReadString(path, L"Install", L"Command", L"", KST_MAX_PATH);
  p.szLanguage = ReadString(path, L"Install", L"Language", kDefaultLanguage, KST_MAX_PATH);
  p.szPreinstallDLL = ReadString(path, L"Install", L"PreinstallDLL", L"", KST_MAX_PATH);
  return p;
}

// Walks the parts between separators, taking both slashes as such, and requires a name in each.
// "setup/run.sh" passes; "/run.sh" fails on its empty first part, "a/" on its empty last one and
// "a/../b" on the part made of dots alone.
bool deploy_IsSafeRelativePath(const std::wstring& path) {
  // A quote is refused because the path is later put between quotes in the command line, where it
  // would end the program name early.
  if (path.empty() || path.size() >= KST_MAX_PATH || path.find(L'"') != std::wstring::npos) return false;
  size_t pos = 0;
  for (;;) {
    size_t sep = path.find_first_of(L"/\\", pos);
    std::wstring part = path.substr(pos, sep == std::wstring::npos ? std::wstring::npos : sep - pos);
    bool ok = !part.empty() && part.find_first_not_of(L'.') != std::wstring::npos;
    // The colon keeps out drive prefixes such as "C:"; control characters are refused as well.
    for (wchar_t ch : part)
      if (ch == L':' || ch < 0x20 || ch == 0x7F) ok = false;
    if (!ok) return false;
    if (sep == std::wstring::npos) return true;
    pos = sep + 1;
  }
}

// The order is quoted program, policy text, package arguments: /p/setup with "/opt/x" and "-q"
// gives "/p/setup" /opt/x -q. Empty arguments still leave a trailing blank. A line of exactly
// DEPLOY_MAX_COMMAND_LINE characters is accepted, and out is written only on success.
KstStatus deploy_BuildInstallCommandLine(const std::wstring& programPath,
                                         const std::wstring& installCommandline,
                                         const std::wstring& arguments, std::wstring* out) {
  std::wstring line = L"\"" + programPath + L"\"";
  if (!installCommandline.empty()) line += L" " + installCommandline;
  line += L" " + arguments;
  if (line.size() > DEPLOY_MAX_COMMAND_LINE) return KST_E_INVALID_ARG;
  *out = std::move(line);
  return KST_OK;
}

// The mask bit limits the event, while the status is written at each failure.
void deploy_MarkInstallFailed(const std::wstring& id) {
  const DeployContext& c = deploy_Ctx();
  deploy_RaiseEventOnce(id, DEPLOY_EVENT_INSTALL_FAILED, 2201, 0x73, c.pfnComputerName(), id);
  kst_ignore(deploy_SetRequestStatus(c.pfnHistoryPath(), id, DEPLOY_FAILED), "the history keeps the older status");
}

KstStatus deploy_InstallPackage(const std::wstring& id) {
  std::wstring pkgDir;
  if (id.empty() || kst_failed(deploy_PackageDir(id, &pkgDir))) return KST_E_FAIL;
  const DeployContext& c = deploy_Ctx();
  const InstallPkg pkg = deploy_ReadInstallPkg(pkgDir + L"/Install.pkg");
  if (pkg.szType.empty() || pkg.szCommand.empty()) return KST_E_FAIL;

  // Splits at the first blank: "setup.sh -q -x" gives the program "setup.sh" and the arguments "-q
  // -x". A program name therefore cannot contain a blank; without one the whole command is the
  // program.
  const size_t blank = pkg.szCommand.find(L' ');
  const std::wstring program = pkg.szCommand.substr(0, blank);
  const std::wstring arguments = blank == std::wstring::npos ? L"" : pkg.szCommand.substr(blank + 1);
  // Written before the type and path checks, so it records an attempt and not a success.
  kst_ignore(deploy_SetLastTimeInstallation(c.pfnHistoryPath(), id), "a time stamp only");
  std::wstring extra;
  deploy_PolicyString(id, L"InstallCommandline", DEPLOY_VALUE_CHARS, &extra);  // none: left empty

  const bool bGeneric = EqualsNoCase(pkg.szType, L"Generic");
  const bool bPreinstall = EqualsNoCase(pkg.szType, L"Preinstall");
  // An unknown Type counts as nothing to do: no event, no status change and no error.
  if (!bGeneric && !bPreinstall) return KST_OK;

  // The program name comes from the package: it must name a file inside "InstallFiles".
  if (!deploy_IsSafeRelativePath(program)) {
    log_errorW(kModule, L"refused the installer \"%ls\" of %ls: it is not a path inside the package",
               program.c_str(), id.c_str());
    // Only the generic path keeps its failures in the request status; a refused Preinstall package
    // is just logged.
    if (bGeneric) deploy_MarkInstallFailed(id);
    return KST_E_FAIL;
  }
  const std::wstring programPath = pkgDir + L"/InstallFiles/" + program;
  std::wstring cmdline;
  if (kst_failed(deploy_BuildInstallCommandLine(programPath, extra, arguments, &cmdline))) {
    log_errorW(kModule, L"refused the installer of %ls: its command line is longer than %u characters",
               id.c_str(), unsigned(DEPLOY_MAX_COMMAND_LINE));
    if (bGeneric) deploy_MarkInstallFailed(id);
    return KST_E_FAIL;
  }
  // The bare path goes along with the command line because MakeExecutable needs the file's name
  // without quotes or arguments.
  if (bGeneric) return RunGeneric(id, pkg.szLanguage, cmdline, text_WideToUtf8(programPath));
  return RunPreinstall(id, pkg, cmdline);
}

// The Software ID inside the package selects the folder, so a package without one is refused
// before anything on disk changes.
KstStatus deploy_OnPackageResponse(SpkgPackage* package) {
  if (!package) return KST_E_FAIL;
  wchar_t sid[KST_MAX_PATH] = {};
  uint32_t size = KST_MAX_PATH;
  if (kst_failed(qvSPKG_GetInfo(package, L"SoftwareID", sid, &size, SPKG_TEXT_WIDE))) return KST_E_FAIL;
  const std::wstring id = sid;
  std::wstring dir;
  if (kst_failed(deploy_PackageDir(id, &dir))) return KST_E_FAIL;
  const DeployContext& c = deploy_Ctx();
  // The running installer's files stay as they are; this package installs nothing.
  if (deploy_GetRequestStatus(c.pfnHistoryPath(), id) == DEPLOY_INSTALLING) return KST_OK;
  // The folder holds exactly this package: nothing of an older one is run with it, and a
  // package that does not unpack whole leaves nothing to run.
  kst_ignore(pfile_DeleteTree(text_WideToUtf8(dir)), "the unpacking reports a folder it cannot use");
  if (kst_failed(qvSPKG_Unpack(package, dir.c_str(), 0))) {
    log_errorW(kModule, L"the package of %ls does not unpack; it is not installed", id.c_str());
    kst_ignore(pfile_DeleteTree(text_WideToUtf8(dir)), "nothing of it is run either way");
    return KST_E_FAIL;
  }
  // For a generic installer KST_OK means that it was started, not that it finished.
  return deploy_InstallPackage(id);
}
