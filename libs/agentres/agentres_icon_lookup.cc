// Icon lookup over the generated table.
#include "libs/agentres/agentres.h"
#include "libs/agentres/agentres_icons.h"

// Scans the table linearly, so entries need no sorting, and hands out a pointer into it, not a
// copy.
int agentres_GetIcon(uint32_t id, const uint8_t** data, size_t* size) {
  for (size_t i = 0; i < g_nAgentResIcons; ++i) {
    if (g_aAgentResIcons[i].nId != id) continue;
    if (data) *data = g_aAgentResIcons[i].pData;
    if (size) *size = g_aAgentResIcons[i].nSize;
    return 1;
  }
  // Reached with an empty table too.
  if (data) *data = nullptr;
  if (size) *size = 0;
  return 0;
}
