// Plain-R reference of the cumulative logit model for the tests of the model
// objects, and small helpers to move arrays between the tests and R.
#ifndef MORVEX_TESTS_CUMLOGITREFERENCE_H
#define MORVEX_TESTS_CUMLOGITREFERENCE_H

#include <cstdio>
#include <string>
#include <vector>

#include "core/entryFrame.h"
#include "embeddedR.h"

namespace cumlogitRef {

// Defines in R:
//   clEta(theta, X, V, C)      C x n linear predictors, layout theta_0..theta_{C-1}, beta
//   clProb(eta)                (C+1) x n cell probabilities from plogis
//   clLoglik(theta, X, V, C, y, offset)   sum of log P(Y_i = y_i)
inline void define() {
  testR::eval(
      "clEta <- function(theta, X, V, C) {"
      "  p <- nrow(X); q <- nrow(V); n <- ncol(X);"
      "  ex <- if (p > 0) drop(crossprod(theta[C * q + seq_len(p)], X)) else rep(0, n);"
      "  ev <- matrix(0, C, n);"
      "  if (q > 0) for (c in 1:C) ev[c, ] <- drop(crossprod(theta[(c - 1) * q + 1:q], V));"
      "  sweep(ev, 2, ex, '+')"
      "};"
      "clProb <- function(eta) {"
      "  F <- plogis(eta); C <- nrow(F);"
      "  rbind(1 - F[1, ], if (C > 1) F[-C, , drop = FALSE] - F[-1, , drop = FALSE], F[C, ])"
      "};"
      "clLoglik <- function(theta, X, V, C, y, offset) {"
      "  P <- clProb(clEta(theta, X, V, C) + offset);"
      "  sum(log(P[cbind(y + 1, seq_along(y))]))"
      "}");
}

using testR::rvec;

// The numeric value of an R expression, n values expected.
inline std::vector<double> fromR(const std::string& code, int n) {
  std::vector<double> v(n);
  const int len = testR::evalDoubles(code, v.data(), n);
  if (len != n) v.assign(n, -12345.0);  // shows up in every comparison
  return v;
}

inline std::vector<int> intsFromR(const std::string& code, int n) {
  std::vector<double> d = fromR(code, n);
  return std::vector<int>(d.begin(), d.end());
}

// Runs work in the entry frame; returns the flag and the message stored.
template <class Work>
int caughtFlag(Work&& work, std::string* message) {
  const int flag = EntryFrame::run(EntryFrame::noRandom, work);
  *message = LastError::message();
  return flag;
}

}  // namespace cumlogitRef

#endif
