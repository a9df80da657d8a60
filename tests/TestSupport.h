// Helpers that several unit tests share: the message of the GException a
// piece of test code throws, uniform random integers.
#ifndef LUMO_TESTSUPPORT_H
#define LUMO_TESTSUPPORT_H

#include <cstdint>
#include <random>
#include <string>

#include "core/GException.h"

// Runs f and returns the message of the GException it throws, or
// "(no exception)" when it returns normally.
template <class F> std::string message_of(F f)
{
  try {
    f();
  } catch (const GException &e) {
    return e.get_message();
  }
  return "(no exception)";
}

// Uniform integers lo..hi from the generator's 32-bit draws, the same with
// every standard library (the std:: distributions are not): the nearly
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
