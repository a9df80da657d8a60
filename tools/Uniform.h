// Uniform integers for the synthetic pictures of the tools and the tests.
#ifndef LUMO_TOOLS_UNIFORM_H
#define LUMO_TOOLS_UNIFORM_H

#include <cstdint>
#include <random>

// Uniform integers lo..hi from the generator's 32-bit draws, the same with
// every standard library (the std:: distributions are not, and the
// test pages made from these images are held by their digests): the nearly
// divisionless method, which draws as libstdc++ draws.
struct Uniform {
  Uniform(int lo, int hi) : lo(lo), range((uint32_t)hi - (uint32_t)lo + 1) {}
  int operator()(std::mt19937 &rng) const
  {
    uint64_t product = (uint64_t)(uint32_t)rng() * range;
    uint32_t low = (uint32_t)product;
    if (low < range) {
      const uint32_t threshold = (uint32_t)(0u - range) % range;
      while (low < threshold) {
        product = (uint64_t)(uint32_t)rng() * range;
        low = (uint32_t)product;
      }
    }
    return lo + (int)(product >> 32);
  }
  int lo;
  uint32_t range;
};

#endif
