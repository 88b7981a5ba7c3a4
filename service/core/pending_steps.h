// Steps of start-up, the worker loops, the tray messages and shut-down whose components are not
// part of the service yet. Each is one call with the name and arguments its component will
// have; until the component lands it succeeds and does nothing (see docs/service.md). The built
// components (service/comm, service/props, service/plugins) are included where they are used.
#pragma once
#include <cstdint>
#include <string>

#include "common/status.h"

// Events: service/events/evt_upload.h.
#include "service/events/evt_upload.h"


