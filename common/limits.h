// Size limits fixed by stored files and peers. Sizes of text are in characters (wchar_t).
#pragma once
#include <cstddef>

constexpr size_t KST_MAX_PATH = 260;            // paths, keys and values unless said otherwise
constexpr size_t KST_MAX_COMPUTER_NAME = 128;   // g_szComputerName
constexpr size_t KST_MAX_GUID = 1000;           // g_szAgentGUID
constexpr size_t KST_MAX_GUID_BYTES = 2000;     // AgentGUID as read from the registry
constexpr size_t KST_MAX_UI_MESSAGE = 10000;    // data of one service-to-tray message, bytes
constexpr size_t KST_MAX_SERVER_PUBKEY = 1536;  // srpubkey.bin, bytes
constexpr size_t KST_MAX_REG_NAME = 255;        // a registry key or value name, characters
constexpr size_t KST_MAX_REG_KEY_PATH = 32767;  // a whole registry key path, characters
