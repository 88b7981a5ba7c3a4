// The resource library agentres.so (agentres.dll on Windows): the agent's message texts, dialog strings and icons, looked
// up by number. The service, the installer and the tray program load it at run time from their
// own directory; its C interface below never changes shape. All texts are English, wide, and
// at most 299 characters; each is valid for the life of the loaded library. Any thread may call.
//
// Texts with arguments are printf-style formats for swprintf: %ls for a wide text argument, %d
// for a 32-bit integer; no other conversions occur. The arguments of each number are listed in
// the string table (agentres_strings.cc). Times in messages 0x1D, 0x1E and 0x28 are one wide
// text argument: the local time as "hh:mm:ss yyyy" followed by a line break, built by the caller.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(AGENTRES_BUILD) && defined(_WIN32)
#define AGENTRES_API __declspec(dllexport)
#elif defined(AGENTRES_BUILD)
#define AGENTRES_API __attribute__((visibility("default")))
#else
#define AGENTRES_API
#endif

extern "C" {

// The text of string `id`; "" (never null) when the library has no such string.
AGENTRES_API const wchar_t* agentres_GetString(uint32_t id);

// The icon `id` as the bytes of a PNG file. 1 and *data, *size set when it exists; 0 with
// *data null and *size 0 otherwise. Null out-pointers are allowed (only the answer is given).
AGENTRES_API int agentres_GetIcon(uint32_t id, const uint8_t** data, size_t* size);

}  // extern "C"

// Names of the C entry points, for the loaders (dlsym).
#if defined(_WIN32)
#define AGENTRES_FILE_NAME "agentres.dll"
#else
#define AGENTRES_FILE_NAME "agentres.so"
#endif
#define AGENTRES_GETSTRING_NAME "agentres_GetString"
#define AGENTRES_GETICON_NAME "agentres_GetIcon"
using AgentResGetStringFn = const wchar_t* (*)(uint32_t);
using AgentResGetIconFn = int (*)(uint32_t, const uint8_t**, size_t*);

// Strings and icons of the user interfaces (the log messages are used by number).
constexpr uint32_t AGENTRES_STR_TRAY_TIP = 96;          // notification-area icon tip (<= 63)
constexpr uint32_t AGENTRES_STR_AGENT_STOPPED = 67;     // also log message 0x43
constexpr uint32_t AGENTRES_STR_SAVE_FILTER = 104;      // pieces separated by "|"
constexpr uint32_t AGENTRES_STR_SAVE_EXTENSION = 105;
constexpr uint32_t AGENTRES_STR_SAVE_TITLE = 106;
constexpr uint32_t AGENTRES_STR_AGENT_RUNNING = 107;
constexpr uint32_t AGENTRES_STR_SETUP_CAPTION = 108;
constexpr uint32_t AGENTRES_STR_SERVICE_NOT_STARTED = 109;
constexpr uint32_t AGENTRES_STR_SERVICE_NOT_CREATED = 110;
constexpr uint32_t AGENTRES_STR_COPY_FAILED = 111;      // %ls source, %ls target, %ls directory
constexpr uint32_t AGENTRES_STR_REGISTRY_FAILED = 112;
constexpr uint32_t AGENTRES_STR_NEWER_INSTALLED = 114;
constexpr uint32_t AGENTRES_STR_COLUMN_DATE = 120;
constexpr uint32_t AGENTRES_STR_COLUMN_TIME = 121;
constexpr uint32_t AGENTRES_STR_COLUMN_MESSAGE = 122;
constexpr uint32_t AGENTRES_STR_RESTART_FOR_FILES = 123;
constexpr uint32_t AGENTRES_STR_VERSION_UNKNOWN = 124;
constexpr uint32_t AGENTRES_STR_PRODUCT_NAME = 125;     // also the service's display name
constexpr uint32_t AGENTRES_STR_SERVICE_DESCRIPTION = 126;
constexpr uint32_t AGENTRES_STR_ADMIN_NEEDED = 135;
constexpr uint32_t AGENTRES_STR_REBOOT_NO_COUNTDOWN = 138;  // also event text 0x8A
// The tray program's windows, menu and dialogs.
constexpr uint32_t AGENTRES_STR_TRAY_STATUS_TITLE = 1100;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_CLOSE = 1101;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_INFORMATION = 1102;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_SEND_PROPS = 1103;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_START = 1104;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_CHECK_IN = 1105;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_STOP = 1106;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_ENFORCE = 1107;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_SAVE_LOG = 1108;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_CLEAR_LOG = 1109;
constexpr uint32_t AGENTRES_STR_TRAY_MENU_STATUS = 1110;
constexpr uint32_t AGENTRES_STR_TRAY_MENU_INFORMATION = 1111;
constexpr uint32_t AGENTRES_STR_TRAY_MENU_VERSION = 1112;
constexpr uint32_t AGENTRES_STR_TRAY_MENU_SAVE_LOG = 1113;
constexpr uint32_t AGENTRES_STR_TRAY_MENU_EXIT = 1114;
constexpr uint32_t AGENTRES_STR_TRAY_INFO_TITLE = 1115;
constexpr uint32_t AGENTRES_STR_TRAY_INFO_COMPUTER = 1116;
constexpr uint32_t AGENTRES_STR_TRAY_INFO_USER = 1117;
constexpr uint32_t AGENTRES_STR_TRAY_INFO_GUID = 1118;
constexpr uint32_t AGENTRES_STR_TRAY_INFO_PROPS_INTERVAL = 1119;
constexpr uint32_t AGENTRES_STR_TRAY_INFO_NETMSG_INTERVAL = 1120;
constexpr uint32_t AGENTRES_STR_TRAY_VERSION_TITLE = 1121;
constexpr uint32_t AGENTRES_STR_TRAY_VERSION_LABEL = 1122;
constexpr uint32_t AGENTRES_STR_TRAY_EXIT_TITLE = 1123;
constexpr uint32_t AGENTRES_STR_TRAY_EXIT_QUESTION = 1124;
constexpr uint32_t AGENTRES_STR_TRAY_EXIT_STOP_AGENT = 1125;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_YES = 1126;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_NO = 1127;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_OK = 1128;
constexpr uint32_t AGENTRES_STR_TRAY_REBOOT_TITLE = 1129;
constexpr uint32_t AGENTRES_STR_TRAY_REBOOT_LEAD = 1130;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_RESTART_NOW = 1131;
constexpr uint32_t AGENTRES_STR_TRAY_BTN_NOT_NOW = 1132;
constexpr uint32_t AGENTRES_ICON_MAIN = 102;
constexpr uint32_t AGENTRES_ICON_TRAY = 103;
constexpr uint32_t AGENTRES_ICON_STEP = 119;
