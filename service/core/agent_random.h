// The process's one pseudo-random generator: whole numbers 0..32767 as the run-time library's
// rand() gives them, seeded with agent_Srand. Every thread draws from it; draws are serialised.
// Tests may replace the source with a function of their own.
#pragma once
#include <cstdint>

constexpr int AGENT_RAND_MAX = 32767;

void agent_Srand(uint32_t seed);
int agent_Rand();

// Test seam: every agent_Rand gives fn() (clamped to 0..32767); null returns to the generator.
void agent_SetRandSourceForTest(int (*fn)());
