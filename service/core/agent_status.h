// The agent's published status: a small key=value file "kstsvc.status" in the runtime
// directory (pid, mode, identity, intervals, next contact) that kstctl reads. Written at start,
// again by the main loop thread whenever a value changed, and removed at the end of the run.
#pragma once
#include <string>

std::string agentstatus_Path();
void agentstatus_Publish();
void agentstatus_PublishIfChanged();
void agentstatus_Remove();
