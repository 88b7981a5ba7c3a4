// What the installer's tests share: a temporary root that every place of the machine points
// into (registry, unit and autostart directories, runtime and temporary directories, the
// service manager's program as a stub that records its arguments), the built agent package
// copied into it, and reads of the registry.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace setuptest {

namespace fs = std::filesystem;

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::optional<std::wstring> RegString(const std::wstring& key, const std::wstring& name) {
  RegKey k;
  std::wstring v;
  if (reg_OpenKey(REG_HKLM, key, &k) != KST_OK || reg_GetString(&k, name, &v) != KST_OK) return std::nullopt;
  return v;
}

inline bool RegKeyExists(const std::wstring& key) {
  RegKey k;
  return reg_OpenKey(REG_HKLM, key, &k) == KST_OK;
}

inline void RegSet(const std::wstring& key, const std::wstring& name, const std::wstring& value) {
  RegKey k;
  ASSERT_EQ(reg_CreateKey(REG_HKLM, key, &k), KST_OK);
  ASSERT_EQ(reg_SetString(&k, name, value), KST_OK);
}

inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class SetupRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("KST_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    bin_ = bin;
    ASSERT_TRUE(fs::exists(bin_ + "/agentpkg/Install.pkg")) << "build the agent_package target";
    char tmpl[] = "/tmp/kst-setup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    pkg_ = root_ + "/pkg";
    target_ = root_ + "/opt/KSTAgent";
    fs::create_directories(pkg_);
    fs::copy(bin_ + "/agentpkg", pkg_, fs::copy_options::recursive);
    for (const char* d : {"/etc/systemd/system", "/etc/xdg/autostart", "/tmp", "/bin"}) fs::create_directories(root_ + d);
    // The service manager's program: records its arguments; "show" answers with the state in
    // ROOT/state, which "stop" makes inactive; a file ROOT/hang-on-VERB makes that verb hang (its process id in ROOT/hang.pid).
    WriteText(root_ + "/bin/systemctl",
              "#!/bin/sh\necho \"$*\" >> '" + root_ + "/systemctl.log'\n"
              "if [ \"$1\" = stop ]; then echo inactive > '" + root_ + "/state'; fi\n"
              "if [ \"$1\" = show ]; then echo \"ActiveState=$(cat '" + root_ + "/state' 2>/dev/null || echo inactive)\"; fi\n"
              "if [ -f '" + root_ + "/hang-on-'\"$1\" ]; then echo $$ > '" + root_ + "/hang.pid'; exec sleep 600; fi\n"
              "exit 0\n");
    fs::permissions(root_ + "/bin/systemctl", fs::perms::owner_all);
    Env("KST_REGISTRY", root_ + "/var/lib/kstagent/registry.db");
    Env("KST_RUNTIME_DIR", root_ + "/run/kstagent");
    Env("KST_UNIT_DIR", root_ + "/etc/systemd/system");
    Env("KST_AUTOSTART_DIR", root_ + "/etc/xdg/autostart");
    Env("KST_SYSTEMCTL", root_ + "/bin/systemctl");
    Env("KST_INSTALL_DIR", target_);
    Env("KST_EVENTLOG_FILE", root_ + "/events.log");
    Env("KST_REBOOT_COMMAND", root_ + "/bin/systemctl reboot");
    Env("KST_FAMILY", "nt");
    Env("TMPDIR", root_ + "/tmp");
    Env("KST_SETUP_PAUSE_PERCENT", "0");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("KST_LOG_DIR");
    reg_SetStorePath("");
  }
  void TearDown() override {
    for (const std::string& v : set_) unsetenv(v.c_str());
    reg_SetStorePath("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Env(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  // Runs a program to its end with stdin on /dev/null; its exit code.
  int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    int code = -1;
    EXPECT_EQ(psvc_RunCapture(argv, 120000, &text, &code), KST_OK) << argv[0];
    if (out) *out = text;
    return code;
  }
  int Setup(std::vector<std::string> args, const std::string& from = "") {
    args.insert(args.begin(), (from.empty() ? pkg_ : from) + "/kstsetup");
    return Run(args);
  }
  std::string SystemctlLog() { return ReadText(root_ + "/systemctl.log"); }
  // Sets the package's version.
  void PackageVersion(const std::string& version) {
    std::string pkg = ReadText(pkg_ + "/Install.pkg");
    size_t at = pkg.find("Version=");
    size_t end = pkg.find('\n', at);
    pkg.replace(at, end - at, "Version=" + version);
    WriteText(pkg_ + "/Install.pkg", pkg);
  }

  std::string bin_, root_, pkg_, target_;
  std::vector<std::string> set_;
};

}  // namespace setuptest
