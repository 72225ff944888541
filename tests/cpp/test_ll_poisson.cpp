/*
 * Checks the Poisson log-likelihood routine and its expected-count helpers against reference
 * values computed by R in the same process. A test either builds its data in R and reads it back
 * through fromR, or writes small arrays by hand. PoissonData then holds the inputs, PoissonOut the
 * prefilled outputs, and run passes both to ll_poisson with the requested derivative order.
 * Further cases pin the cut-offs at which a mean becomes 0 or infinite, the early stop at a
 * non-finite term, and empty data.
 */
#include <gtest/gtest.h>

#include <R.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "cumlogitReference.h"
#include "embeddedR.h"
#include "model/ll_poisson.h"
#include "model/util_poisson.h"

using cumlogitRef::fromR;
using cumlogitRef::intsFromR;

namespace {

// A Poisson problem: arrays and per-observation outer products.
struct PoissonData {
  int n, p;
  // X holds the p covariates of observation 0, then those of observation 1, and so on, which is
  // how R stores its p by n matrix.
  std::vector<double> X, theta, offset, logYf;
  std::vector<int> y;

  PoissonData(int n_, int p_, std::vector<double> X_, std::vector<double> theta_,
              std::vector<double> offset_, std::vector<int> y_)
      : n(n_), p(p_), X(X_), theta(theta_), offset(offset_), y(y_) {
    // log(y!) as lgamma(y + 1): y = 4 gives log 24. The loop reads the member y, which the
    // initialiser list has already filled, so y needs at least n entries.
    for (int i = 0; i < n; i++) logYf.push_back(std::lgamma(y[i] + 1.0));
  }
};

struct PoissonOut {
  double ll = 0;
  std::vector<double> U, I, eta, mu;
  PoissonOut(int n, int p) : U(p, 7.0), I(p * (p + 1) / 2, 7.0), eta(n, 7.0), mu(n, 7.0) {}
};

// The output vectors must have been sized with the same n and p as d, since the routine gets bare
// pointers plus d.n and d.p.
void run(const PoissonData& d, PoissonOut& o, int order) {
  Ll_poisson::ll_poisson(&o.ll, o.U.data(), o.I.data(), o.eta.data(), o.mu.data(),
                         d.offset.data(), d.theta.data(), d.y.data(), d.logYf.data(), d.X.data(),
                         d.n, d.p, order);
}

// One observation with x = 1: the coefficient is the linear predictor.
PoissonData single(double theta, double offset, int y) {
  return PoissonData(1, 1, {1.0}, {theta}, {offset}, {y});
}

}  // namespace

// dpois from R for the log-likelihood (without the terms y offset), numDeriv
// for the score and the information.
TEST(LlPoisson, MatchesDpoisAndNumericalDerivatives) {
  const int n = 15;
  for (int p = 0; p <= 3; p++) {
    char code[512];
    std::snprintf(code, sizeof code,
                  "set.seed(%d); p <- %d; n <- %d; X <- matrix(rnorm(p * n), p, n);"
                  "theta <- rnorm(p, sd = 0.4); off <- rnorm(n, 0.5, 0.3);"
                  "f <- function(th) { eta <- drop(crossprod(th, X)); mu <- exp(eta + off);"
                  "  sum(dpois(y, mu, log = TRUE)) - sum(y * off) };"
                  "y <- rpois(n, exp(drop(crossprod(theta, X)) + off));"
                  "eta <- drop(crossprod(theta, X)); mu <- exp(eta + off)",
                  50 + p, p, n);
    // f is defined before y exists; R looks y up when f is called, so the later assignment
    // suffices. Subtracting sum(y * off) from the dpois sum leaves y * eta - mu - log(y!) per
    // observation.
    testR::eval(code);
    PoissonData d(n, p, fromR("X", p * n), fromR("theta", p), fromR("off", n), intsFromR("y", n));
    PoissonOut o(n, p);
    run(d, o, 2);
    const double llR = fromR("f(theta)", 1)[0];
    EXPECT_NEAR(o.ll, llR, 1e-12 * std::fabs(llR)) << "p=" << p;
    const std::vector<double> etaR = fromR("eta", n), muR = fromR("mu", n);
    for (int i = 0; i < n; i++) {
      EXPECT_NEAR(o.eta[i], etaR[i], 1e-14);
      EXPECT_NEAR(o.mu[i], muR[i], 1e-14 * muR[i]);
    }
    // p = 0 checks just the likelihood, eta and mu: there is no coefficient to differentiate by.
    if (p == 0) continue;
    // With zero.tol = Inf numDeriv adds eps = 0.01 to the step of each coefficient whatever its
    // size, so a coefficient near 0 does not get a tiny step that drowns in rounding.
    const std::vector<double> g = fromR("numDeriv::grad(f, theta, method.args = list(eps = 0.01, zero.tol = Inf, r = 5))", p),
                              H = fromR("numDeriv::hessian(f, theta, method.args = list(eps = 0.01, zero.tol = Inf, r = 5))", p * p);
    for (int j = 0; j < p; j++) EXPECT_NEAR(o.U[j], g[j], 1e-6 * std::max(1.0, std::fabs(g[j])));
    // k walks the packed lower triangle column by column; for p = 3 the order is (0,0), (1,0),
    // (2,0), (1,1), (2,1), (2,2). The information is minus the Hessian, hence the sign.
    int k = 0;
    for (int s = 0; s < p; s++)
      for (int r = s; r < p; r++, k++)
        EXPECT_NEAR(o.I[k], -H[r + s * p], 1e-6 * std::max(1.0, std::fabs(H[r + s * p])))
            << "p=" << p << " (" << r << ", " << s << ")";
  }
}

TEST(LlPoisson, ExpectedCountGuards) {
  // The bounds are inclusive: exactly -115 and 115 still give the plain exponential, while 0.0001
  // beyond them the expected mean is 0 or infinity.
  struct Case { double e; double mu; } cases[] = {
      {-200, 0.0}, {-115.0001, 0.0}, {-115, std::exp(-115.0)}, {0, 1.0},
      {115, std::exp(115.0)}, {115.0001, R_PosInf}, {200, R_PosInf}};
  for (const Case& c : cases) {
    // As an offset with p = 0, and as a coefficient with x = 1.
    double ecount = -1, eta = -1;
    const int n = 1, p0 = 0;
    // With p = 0 the covariate and coefficient pointers may be null. eta stays 0 because it leaves
    // the offset out, although the mean includes it.
    util_poisson::ecount_etas_poisson(&ecount, &eta, &c.e, nullptr, nullptr, n, p0);
    EXPECT_EQ(ecount, c.mu) << "e=" << c.e;
    EXPECT_EQ(eta, 0.0);
    PoissonData d = single(c.e, 0.0, 0);
    PoissonOut o(1, 1);
    run(d, o, 2);
    EXPECT_EQ(o.mu[0], c.mu) << "e=" << c.e;
    // With y = 0 the term reduces to -mu, so the case e = 0 gives ll = -1 and an infinite mean
    // gives -Inf.
    EXPECT_EQ(o.ll, std::isinf(c.mu) ? R_NegInf : -c.mu) << "e=" << c.e;
  }
}

// y = 0 with a vanishing mean: the term is -log(0!) = 0.
TEST(LlPoisson, ZeroCountWithVanishingMean) {
  // The coefficient and the offset add to -200, below the cut-off of -115, so the mean is exactly
  // 0. The score x(y - mu) and the information x * x * mu then vanish as well.
  PoissonData d = single(-150.0, -50.0, 0);
  PoissonOut o(1, 1);
  run(d, o, 2);
  EXPECT_EQ(o.mu[0], 0.0);
  EXPECT_EQ(o.ll, 0.0);
  EXPECT_EQ(o.U[0], 0.0);
  EXPECT_EQ(o.I[0], 0.0);
}

// An overflowing (or undefined) term ends the evaluation there: ll = -Inf,
// later observations keep eta and mu, U and I hold the earlier observations.
TEST(LlPoisson, NonFiniteTermStopsAtThatObservation) {
  const std::vector<double> X = {1, 0.5, -1, 2, 0.3, 0.3, 2, -1};
  const std::vector<double> theta = {0.2, -0.1};
  const std::vector<int> y = {1, 0, 4, 2};
  // At the third observation eta is 0.2 * 0.3 - 0.1 * 0.3 = 0.03, so the offset 200 puts the
  // exponent at 200.03, above the cut-off of 115. The NaN offset has to take the same exit.
  for (const double bad : {200.0, std::nan("")}) {
    PoissonData d(4, 2, X, theta, {0.1, -0.2, bad, 0.0}, y);
    PoissonOut o(4, 2);
    run(d, o, 2);
    EXPECT_EQ(o.ll, R_NegInf) << "offset " << bad;
    // The fourth observation must still show the prefilled 7, which proves the loop ended before
    // it.
    EXPECT_EQ(o.eta[3], 7.0);
    EXPECT_EQ(o.mu[3], 7.0);
    PoissonData first(2, 2, {X.begin(), X.begin() + 4}, theta, {0.1, -0.2}, {1, 0});
    PoissonOut o2(2, 2);
    run(first, o2, 2);
    EXPECT_EQ(o.U, o2.U);
    EXPECT_EQ(o.I, o2.I);
  }
}

TEST(LlPoisson, OrderAndEmptyData) {
  PoissonData d(3, 2, {1, 0.5, -1, 2, 0.3, 0.3}, {0.2, -0.1}, {0, 0, 0}, {1, 0, 4});
  PoissonOut full(3, 2);
  run(d, full, 2);
  // Order 0 gives the likelihood alone, order 1 adds U and order 2 adds I. What a lower order does
  // not compute must keep its 7s.
  for (const int order : {0, 1}) {
    PoissonOut o(3, 2);
    run(d, o, order);
    EXPECT_EQ(o.ll, full.ll);
    EXPECT_EQ(o.U, order == 0 ? std::vector<double>(2, 7.0) : full.U);
    EXPECT_EQ(o.I, std::vector<double>(3, 7.0));
  }
  PoissonData empty(0, 2, {}, {0.2, -0.1}, {}, {});
  PoissonOut o(0, 2);
  run(empty, o, 2);
  EXPECT_EQ(o.ll, 0.0);
  EXPECT_EQ(o.U, std::vector<double>(2, 0.0));
  EXPECT_EQ(o.I, std::vector<double>(3, 0.0));
}

TEST(UtilPoisson, ExpectedCountsMatchR) {
  testR::eval(
      "set.seed(8); X <- matrix(rnorm(12), 2, 6); XRE <- matrix(rnorm(6), 1, 6);"
      "theta <- c(0.3, -0.5); b <- c(0.4, -0.2, 1.1); off <- rnorm(6, sd = 0.2);"
      "cl <- rep(1:3, c(1, 3, 2)); etaX <- drop(crossprod(theta, X));"
      "etaRE <- b[cl] * XRE[1, ]");
  // ni splits the six observations into clusters of 1, 3 and 2, matching cl in the R code:
  // observations 1 to 3 share b[1] = -0.2.
  const int N = 3, ni[] = {1, 3, 2}, n = 6, p = 2, pRE = 1;
  const std::vector<double> X = fromR("X", p * n), XRE = fromR("XRE", n), theta = fromR("theta", p),
                            b = fromR("b", N), off = fromR("off", n);
  const std::vector<double> etaXR = fromR("etaX", n), etaRER = fromR("etaRE", n),
                            muR = fromR("exp(etaX + etaRE + off)", n), mu0R = fromR("exp(etaX + off)", n);
  std::vector<double> ecount(n), etaX(n), etaRE(n), eta(n);
  util_poisson::ecount_etas_etaREs_poisson(ecount.data(), etaX.data(), etaRE.data(), eta.data(),
                                           off.data(), theta.data(), b.data(), X.data(), XRE.data(),
                                           N, ni, p, pRE);
  for (int i = 0; i < n; i++) {
    EXPECT_NEAR(etaX[i], etaXR[i], 1e-14);
    EXPECT_NEAR(etaRE[i], etaRER[i], 1e-14);
    // Exact equality holds the total to the sum of the two returned parts; like them, it excludes
    // the offset.
    EXPECT_EQ(eta[i], etaRE[i] + etaX[i]);
    EXPECT_NEAR(ecount[i], muR[i], 1e-14 * muR[i]);
  }
  // Without random-effect covariates: etaRE = 0 and no random effect is read.
  const int zero = 0;
  util_poisson::ecount_etas_etaREs_poisson(ecount.data(), etaX.data(), etaRE.data(), eta.data(),
                                           off.data(), theta.data(), nullptr, X.data(), nullptr,
                                           N, ni, p, zero);
  // The routine without clusters must agree to the last bit with the clustered one when pRE is 0.
  std::vector<double> ecount0(n), eta0(n);
  util_poisson::ecount_etas_poisson(ecount0.data(), eta0.data(), off.data(), theta.data(),
                                    X.data(), n, p);
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(etaRE[i], 0.0);
    EXPECT_EQ(eta[i], eta0[i]);
    EXPECT_EQ(ecount[i], ecount0[i]);
    EXPECT_NEAR(ecount0[i], mu0R[i], 1e-14 * mu0R[i]);
  }
}
