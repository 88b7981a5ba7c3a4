// Placeholders for components that are not built yet. Each succeeds and does nothing; the
// comment names the component that fills it in.
#include "service/core/pending_steps.h"

#include "service/core/agent_globals.h"

