// qvcomn32, the common services library, in one include: profile (INI) files, locked lists,
// small services (GUIDs, CRC, time stamps, platform match), files, machine facts, logs and
// the work queue. Each header states its own contract.
#pragma once
#include "libs/comn/files.h"
#include "libs/comn/lists.h"
#include "libs/comn/log.h"
#include "libs/comn/machine.h"
#include "libs/comn/misc.h"
#include "libs/comn/profile.h"
#include "libs/comn/workqueue.h"
