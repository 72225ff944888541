// Helpers for tests running inside the embedded R of the test binary.
#ifndef MORVEX_TESTS_EMBEDDEDR_H
#define MORVEX_TESTS_EMBEDDEDR_H

#include <cstdio>
#include <string>

namespace testR {
// Evaluates R code in the global environment (e.g. "set.seed(1)").
void eval(const std::string& code);
// Evaluates R code returning a numeric vector; copies up to n values to out.
int evalDoubles(const std::string& code, double* out, int n);
// Runs fn with R's console output (stdout) or error stream (stderr) captured;
// returns what was printed.
std::string captureStdout(void (*fn)(void*), void* data);
std::string captureStderr(void (*fn)(void*), void* data);

// "c(a[0], ..., a[n-1])" with every digit needed to read the doubles back.
template <typename T>
std::string rvec(const T* a, int n) {
  std::string s = "c(";
  char buf[40];
  for (int i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%s%.17g", i ? ", " : "", double(a[i]));
    s += buf;
  }
  return s + ")";
}
}  // namespace testR

#endif
