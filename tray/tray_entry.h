// The tray program's start and end: one copy per desktop session (the lock "KSTAgent32Mutex"
// in the user's runtime folder), the resource library, the application objects and the event
// loop. Exit codes: 1 when another copy runs, 0 when the lock or the resource library cannot
// be had or there is no display, else the event loop's code.
#pragma once
#include <string>

constexpr int TRAY_EXIT_OTHER_INSTANCE = 1;

// argc/argv go to Qt; dir is the program's directory.
int tray_Main(int argc, char** argv, const std::string& dir);
