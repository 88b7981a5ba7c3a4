#include "service/core/agent_a.h"
#include "service/core/agent_b.h"
