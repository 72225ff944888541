// Helpers for tests running inside the embedded R of the test binary.
#ifndef MORVEX_TESTS_EMBEDDEDR_H
#define MORVEX_TESTS_EMBEDDEDR_H

#include <string>

namespace testR {
// Evaluates R code in the global environment (e.g. "set.seed(1)").
void eval(const std::string& code);
// Evaluates R code returning a numeric vector; copies up to n values to out.
int evalDoubles(const std::string& code, double* out, int n);
// Runs fn with R's console output captured; returns what was printed.
std::string captureStdout(void (*fn)(void*), void* data);
}  // namespace testR

#endif
