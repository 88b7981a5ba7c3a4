// Input activity of the machine, for the idle time of tasks that run when the user is away.
// The scheduler compares stamps tick by tick: a stamp that differs means input was seen.
#pragma once
#include <cstdint>

// The newest input time the system keeps (seconds since 1970) of the terminals and input
// devices. False when no such device can be asked: the caller then counts the machine as
// never idle.
bool pidle_InputStamp(int64_t* stamp);
