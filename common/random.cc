// A linear congruential generator with the run-time library's constants, so that a seed gives
// the same sequence on every platform.
#include "common/random.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_mu;
uint32_t g_nState = 1;
std::atomic<int (*)()> g_pfnRand{nullptr};
std::atomic<void (*)(uint32_t)> g_pfnSrand{nullptr};
}  // namespace

void kst_Srand(uint32_t seed) {
  if (auto fn = g_pfnSrand.load()) return fn(seed);
  std::lock_guard<std::mutex> g(g_mu);
  g_nState = seed;
}

int kst_Rand() {
  if (auto fn = g_pfnRand.load()) {
    int v = fn();
    return v < 0 ? 0 : v > KST_RAND_MAX ? KST_RAND_MAX : v;
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_nState = g_nState * 214013u + 2531011u;
  return int((g_nState >> 16) & 0x7FFF);
}

void kst_SetRandForTest(int (*rand)(), void (*srand)(uint32_t seed)) {
  g_pfnRand = rand;
  g_pfnSrand = srand;
}
