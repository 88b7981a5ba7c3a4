// kstctl's task commands: the tasks the agent holds (as it publishes them) and the offline
// preview of one task file's run times.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>

// "kstsvc.tasks" of the runtime directory as a table or JSON. 2 when it is not published.
int kstctl_Tasks(bool bJson, std::ostream& out, std::ostream& err);
// The next `count` run times of the file's schedule from `now`, one a line as local time
// "YYYY-MM-DD HH:MM" and the epoch seconds; 1 when the schedule is refused.
int kstctl_NextRun(const std::string& file, int64_t now, int32_t count, std::ostream& out, std::ostream& err);
