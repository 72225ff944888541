// Assertions and output capture shared by the model-object tests.
#ifndef MORVEX_TESTS_TESTASSERTS_H
#define MORVEX_TESTS_TESTASSERTS_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embeddedR.h"

namespace testR {
// a[i] within tol * (1 + |b[i]|) of b[i] for every i of b.
inline void expectArrayNear(const double* a, const std::vector<double>& b, double tol,
                            const char* what) {
  for (size_t i = 0; i < b.size(); i++)
    EXPECT_NEAR(a[i], b[i], tol * (1 + std::fabs(b[i]))) << what << "[" << i << "]";
}

// What fn() prints to R's console.
template <class Fn>
std::string printedWhile(Fn&& fn) {
  return captureStdout([](void* f) { (*static_cast<Fn*>(f))(); }, &fn);
}
}  // namespace testR

#endif
