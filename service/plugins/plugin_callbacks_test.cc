// The callbacks as a plugin sees them: value types, capacities and sizes, the property gate,
// the property files behind set-property, and the 8-bit expansion of variables.
#include "service/plugins/plugin_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "service/plugins/pathvar.h"
#include "service/plugins/plugin_test_env.h"
#include "service/props/props.h"
#include "service/testsupport/test_env.h"

using namespace plugin_test;

namespace {

// Gives each test a policy section with a text, a negative number and a number too large for 32
// bits, on top of the shared plugin environment.
class PluginCallbacksTest : public PluginTestEnv {
 protected:
  void SetUp() override {
    PluginTestEnv::SetUp();
    Policy(L"KSTSMPLW2100\\Settings", L"Text", L"abcdef");
    Policy(L"KSTSMPLW2100\\Settings", L"Number", L"-42");
    Policy(L"KSTSMPLW2100\\Settings", L"Big", L"9000000000");
  }
};

// Runs one getter through a table of types and capacities, checking the result, the size left
// behind and the buffer together.
TEST_F(PluginCallbacksTest, PolicyValuesByTypeCapacityAndSize) {
  struct Case {
    const char* what;
    const wchar_t* key;
    int32_t type;
    int32_t capacity;
    int32_t result;
    int32_t size;          // after the call
    std::wstring text;     // type 0: the buffer's text
  } cases[] = {
      {"whole text", L"Text", 0, 16, 1, 7, L"abcdef"},
      {"cut to the capacity, full length told", L"Text", 0, 4, 1, 7, L"abc"},
      {"capacity 0 fails without reading", L"Text", 0, 0, 0, 0, L"untouched"},
      {"missing key is empty", L"Nothing", 0, 8, 1, 1, L""},
      {"int32", L"Number", 1, 4, 1, 4, L""},
      {"int64", L"Big", 2, 8, 1, 8, L""},
      {"type 3 fails", L"Text", 3, 16, 0, 16, L"untouched"},
      {"an unknown type succeeds untouched", L"Text", 7, 16, 1, 16, L"untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wchar_t buf[32];
    // A known text in the buffer shows whether the callback wrote to it: a refused call or an
    // unknown type must leave it whole.
    std::wcscpy(buf, L"untouched");
    int32_t size = c.capacity;
    EXPECT_EQ(plugin_GetPolicyValueW(L"KSTSMPLW2100", L"Settings", c.key, buf, c.type, &size), c.result);
    EXPECT_EQ(size, c.size);
    if (c.type == 1 && c.result) {
      int32_t v;
      std::memcpy(&v, buf, 4);
      EXPECT_EQ(v, -42);
    } else if (c.type == 2 && c.result) {
      int64_t v;
      std::memcpy(&v, buf, 8);
      // The value does not fit in 32 bits, so a getter that went through int32 would fail here.
      EXPECT_EQ(v, 9000000000LL);
    } else {
      EXPECT_EQ(std::wstring(buf), c.text);
    }
  }
  int32_t size = 8;
  wchar_t buf[8];
  // An empty ID and a null size are both refused before the buffer is used, so it needs no initial
  // content.
  EXPECT_EQ(plugin_GetPolicyValueW(L"", L"Settings", L"Text", buf, 0, &size), 0);
  EXPECT_EQ(plugin_GetPolicyValueW(L"KSTSMPLW2100", L"Settings", L"Text", buf, 0, nullptr), 0);
  // The 8-bit form clears the first byte even when it then fails.
  char narrow[8] = "xxxxxxx";
  size = 8;
  // The empty section makes the call fail, yet byte 0 is already cleared; byte 1 keeps its x
  // because no more than one byte is touched.
  EXPECT_EQ(plugin_GetPolicyValueA("KSTSMPLW2100", "", "Text", narrow, 0, &size), 0);
  EXPECT_EQ(narrow[0], '\0');
  EXPECT_EQ(narrow[1], 'x');
}

TEST_F(PluginCallbacksTest, TaskSettingsComeFromTheTaskFileAndUnsafeTaskNamesAreRefused) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first read. The Task folder must already exist, as a stream creates no folders.
  std::ofstream(dir / "AgentDB" / "Task" / "daily.tsk") << "[Run]\nLength=<SYSTEM_DIR>\n";
  wchar_t w[32];
  char a[32];
  int32_t size = 32;
  EXPECT_EQ(plugin_GetTaskSettingW(L"X", L"daily", L"Run", L"Length", w, 0, &size), 1);
  EXPECT_EQ(std::wstring(w), L"<SYSTEM_DIR>");  // the wide form does not expand
  // Each call overwrites size with the value's length, so the capacity has to be set again before
  // the next one.
  size = 32;
  EXPECT_EQ(plugin_GetTaskSettingA("X", "daily", "Run", "Length", a, 0, &size), 1);
  EXPECT_STREQ(a, "/usr/bin");
  // "/usr/bin" has 8 characters, and the terminator makes 9.
  EXPECT_EQ(size, 9);
  size = 32;
  EXPECT_EQ(plugin_GetTaskSettingW(L"X", L"../Task/daily", L"Run", L"Length", w, 0, &size), 0);
}

// Follows a property from the callback through the gate and the real writer into the two property
// files, then checks that closing the gate stops it.
TEST_F(PluginCallbacksTest, SetPropertyOnlyInsideTheCallAndThroughThePropertyFiles) {
  // The service's writer over a temporary agent directory.
  std::recursive_mutex lock;
  PropsContext pc;
  pc.szInstallDir = W(dir);
  pc.szAgentDBDir = W(dir / "AgentDB");
  pc.pLock = &lock;
  // Starts from the fixture's context so that only the property writer is replaced.
  PluginContext c = plugin_Ctx();
  // The writer refers to pc and, through it, to lock, both local to this test, so it may only be
  // called while the test body runs.
  c.pfnSetProperty = [&](const std::wstring& id, const std::wstring& s, const std::wstring& k,
                         const std::wstring& v) { return props_SetProductProperty(pc, id, s, k, v); };
  plugin_SetContext(c);
  const std::wstring inc = W(dir / "Props.ini"), full = W(dir / "FullProps.ini");
  auto read = [](const std::wstring& file, const wchar_t* section, const wchar_t* key) {
    wchar_t buf[64] = {};
    // The default "(none)" tells a missing key from one with an empty value.
    qrvmcomn_GetProfileStringW(section, key, L"(none)", buf, 64, file.c_str());
    return std::wstring(buf);
  };
  const int32_t n = 7;
  EXPECT_EQ(plugin_SetPropertyW(L"KSTSMPLW2100", L"Status", L"Build", &n, 1, 0), 0);  // no call under way
  const uint64_t gate = plugin_OpenPropertyGate(L"KSTSMPLW2100");
  EXPECT_EQ(plugin_SetPropertyW(L"KSTOTHER1000", L"Status", L"Build", &n, 1, 0), 0);  // not its product
  // Type 3 has no text form, so the call fails before it reaches the gate.
  EXPECT_EQ(plugin_SetPropertyW(L"KSTSMPLW2100", L"Status", L"Build", &n, 3, 0), 0);
  EXPECT_EQ(plugin_SetPropertyW(L"KSTSMPLW2100", L"", L"Build", &n, 1, 0), 0);

  // The full file already holds the value and the other file marks the section as deleted, which
  // sets up the case of an unchanged value.
  qrvmcomn_WriteProfileStringW(L"KSTSMPLW2100\\Status", L"Name", L"Wide", full.c_str());
  qrvmcomn_WriteProfileStringW(L"KSTSMPLW2100\\Status", PROPS_DELETE_KEY, L"1", inc.c_str());
  // Equal without regard to case: nothing written, only the section's marker goes.
  EXPECT_EQ(plugin_SetPropertyW(L"KSTSMPLW2100", L"Status", L"Name", L"WIDE", 0, 0), 1);
  EXPECT_EQ(read(inc, L"KSTSMPLW2100\\Status", PROPS_DELETE_KEY), L"(none)");
  EXPECT_EQ(read(inc, L"KSTSMPLW2100\\Status", L"Name"), L"(none)");
  EXPECT_EQ(read(full, L"KSTSMPLW2100\\Status", L"Name"), L"Wide");
  // A changed value goes into both files; the 8-bit form converts from the system code page.
  EXPECT_EQ(plugin_SetPropertyA("kstsmplw2100", "Status", "Name", "Gr\xc3\xbc\xc3\x9f" "e", 0, 0), 1);
  EXPECT_EQ(read(inc, L"KSTSMPLW2100\\Status", L"Name"), L"Gr\u00fc\u00dfe");
  EXPECT_EQ(read(full, L"KSTSMPLW2100\\Status", L"Name"), L"Gr\u00fc\u00dfe");
  // Outside the 32-bit range, so a cut to int32 would show in the stored text.
  const int64_t big = -5000000000LL;
  EXPECT_EQ(plugin_SetPropertyW(L"KSTSMPLW2100", L"Status", L"Big", &big, 2, 0), 1);
  EXPECT_EQ(read(full, L"KSTSMPLW2100\\Status", L"Big"), L"-5000000000");
  plugin_ClosePropertyGate(gate);
  // The same call with the same product as while the gate was open; only the closed gate makes it
  // fail.
  EXPECT_EQ(plugin_SetPropertyW(L"KSTSMPLW2100", L"Status", L"Build", &n, 1, 0), 0);
}

// Checks expansion directly and then through a getter, with products that differ in their
// language.
TEST_F(PluginCallbacksTest, EightBitValuesHaveTheirVariablesExpanded) {
  Register(L"KSTGERMN1000", SampleA(), {{L"Language", L"German"}});
  Register(L"KSTITALN1000", SampleA(), {{L"Language", L"Italian"}});
  Register(L"KSTJAPAN1000", SampleA(), {{L"Language", L"Japanese"}});
  ASSERT_EQ(plugin_CreateList(), KST_OK);
  test_UnsetEnv("TEMP");
  test_SetEnv("KST_TEST_A", "alpha");
  // Comes after the environment changes so that the lookups below work from the new values.
  pathvar_ResetMachineValues();
  // Taken from the running process, so the expected text fits any machine. PATH must be set and
  // shorter than 4096 bytes, where the expansion is cut.
  const std::string path = std::getenv("PATH");
  const std::string folder = KST_TEST_PLUGIN_DIR;
  // Names are case-sensitive, and an unknown name or an unclosed bracket stays as written. A known
  // variable with an empty value, such as TEMP_DIR here, vanishes with its brackets. The product's
  // language decides whether "<all_fixed_disks>" is known: German has it, Italian does not.
  struct Case {
    const char* id;
    std::string value, expanded;
  } cases[] = {
      {"KSTGERMN1000", "<SYSTEM_ROOT>\\Fonts", "/\\Fonts"},
      {"KSTGERMN1000", "<NOT_A_VARIABLE_KST> stays", "<NOT_A_VARIABLE_KST> stays"},
      {"KSTGERMN1000", "<system_root>", "<system_root>"},
      {"KSTGERMN1000", "<SYSTEM_DIR><KST_TEST_A>", "/usr/bin" "alpha"},
      {"KSTGERMN1000", "<<SYSTEM_DIR>>x", "/usr/binx"},
      {"KSTGERMN1000", "[<TEMP_DIR>]", "[]"},
      {"KSTGERMN1000", "<PATH>", path},
      {"KSTGERMN1000", "open <SYSTEM_DIR", "open <SYSTEM_DIR"},
      {"KSTGERMN1000", "<SOFTWARE_INSTALLED_DIR>/x", folder + "/x"},
      {"KSTGERMN1000", "<all_fixed_disks>", "Alle feststehenden Datentr\xe4ger"},
      {"KSTITALN1000", "<all_fixed_disks>", "<all_fixed_disks>"},
      {"KSTJAPAN1000", "<MY_COMPUTER>", "\x83\x7d\x83\x43\x83\x52\x83\x93\x83\x73\x83\x85\x81\x5b\x83\x5e"},
      {"KSTUNKNW1000", "<MY_COMPUTER>", "<MY_COMPUTER>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(plugin_ExpandVariables(c.id, c.value), c.expanded);
  }
  // Through the callback: the expanded length is the size.
  Policy(L"KSTGERMN1000\\Paths", L"Fonts", L"<SYSTEM_DIR>/fonts");
  char buf[8];
  int32_t size = sizeof buf;
  EXPECT_EQ(plugin_GetPolicyValueA("KSTGERMN1000", "Paths", "Fonts", buf, 0, &size), 1);
  // "/usr/bin/fonts" has 14 characters, so the size is 15, while 7 characters and the terminator
  // fill the 8 bytes.
  EXPECT_STREQ(buf, "/usr/bi");
  EXPECT_EQ(size, 15);
  test_UnsetEnv("KST_TEST_A");
}

}  // namespace
