// The icon table of the resource library (generated into agentres_icons.cc by make_icons.py).
#pragma once
#include <cstddef>
#include <cstdint>

struct AgentResIcon {
  uint32_t nId;
  const uint8_t* pData;  // a PNG file
  size_t nSize;
};

extern const AgentResIcon g_aAgentResIcons[];
extern const size_t g_nAgentResIcons;
