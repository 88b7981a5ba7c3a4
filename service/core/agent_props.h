// The service's side of the property files (service/props): agent_WireProps connects them to
// the globals, the log and the secure pipe. It runs in start-up before any worker thread.
#pragma once

void agent_WireProps();
