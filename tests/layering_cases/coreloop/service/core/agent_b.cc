#include "service/core/agent_b.h"
#include "service/core/agent_a.h"
