// The process's one pseudo-random generator: whole numbers 0..32767 as the run-time library's
// rand() gives them, seeded with kst_Srand. Every module draws from it (the core's start-up
// delay, the exchange's retry delays and ping delays); draws are serialised, any thread.
#pragma once
#include <cstdint>

constexpr int KST_RAND_MAX = 32767;

void kst_Srand(uint32_t seed);
int kst_Rand();

// Test seam: while `rand` is set every kst_Rand gives rand() (clamped to 0..32767); while
// `srand` is set every kst_Srand goes to it instead of the generator. Null returns to the
// generator.
void kst_SetRandForTest(int (*rand)(), void (*srand)(uint32_t seed));
