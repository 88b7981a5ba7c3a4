// The resource library agentres.so: the agent's message texts, dialog strings and icons, looked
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

#if defined(AGENTRES_BUILD)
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
#define AGENTRES_FILE_NAME "agentres.so"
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
constexpr uint32_t AGENTRES_ICON_MAIN = 102;
constexpr uint32_t AGENTRES_ICON_TRAY = 103;
constexpr uint32_t AGENTRES_ICON_STEP = 119;
