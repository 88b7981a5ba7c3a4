// The agent's hidden main window: the named endpoint "KSTSVCMainWndClass" that other programs
// find and may ask to close, and an in-process message queue with a loop on the thread that
// created it. A close request from outside arrives as WM_CLOSE; the procedure given to
// agentwnd_Create handles the messages, so the tray can run the same window code. Posting and sending may come from any thread; the loop runs on one.
#pragma once
#include <cstdint>

#include "common/status.h"

constexpr const char* AGENT_WINDOW_CLASS = "KSTSVCMainWndClass";

constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_ENDSESSION = 0x0016;

// Handles one message on the window thread; its result goes to agentwnd_Send's caller.
using AgentWndProc = intptr_t (*)(uint32_t msg, uint32_t wParam);

// Makes the window (its endpoint) on the calling thread, which then runs the loop; `proc`
// handles its messages. KST_E_EXISTS when another agent's window exists.
KstStatus agentwnd_Create(AgentWndProc proc);
bool agentwnd_Exists();
// Destroys the window: WM_DESTROY is handled and the endpoint goes away. Window thread only.
void agentwnd_Destroy();
// Queues a message for the loop. Nothing happens when the window does not exist, except for
// WM_QUIT, which always ends the loop.
void agentwnd_Post(uint32_t msg, uint32_t wParam = 0);
// Handles a message on the window thread and waits for its result (direct call when made on
// the window thread). 0 when the window does not exist.
intptr_t agentwnd_Send(uint32_t msg, uint32_t wParam = 0);
// Gets and dispatches messages until WM_QUIT; returns its code.
int agentwnd_RunLoop();
