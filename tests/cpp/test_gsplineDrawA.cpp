// The three draws of one log-weight (slice, adaptive rejection from the
// previous quantiles, adaptive rejection around the mode), each run as a
// chain on its full conditional: mean and variance against numerical
// integration of that density.
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <vector>

#include "gspline/gsplineCommon.h"
#include "gspline/mcmc_Gspline2.h"
#include "test_Gspline2_fixture.h"

namespace {

// Full conditional of a: prior N(mu, 1/tau), n_j of N allocations, the other
// components' exponentials summing to `others`.
struct Conditional {
  double mu, tau, others;
  int N, nj;
  double logdens(double a) const {
    const double d = a - mu;
    return nj * a - N * std::log(others + std::exp(a)) - 0.5 * tau * d * d;
  }
  // mean and variance by the trapezoidal rule on a fine, wide grid
  void moments(double* mean, double* var) const {
    const int n = 200000;
    std::vector<double> a(n + 1), l(n + 1);
    double top = -INFINITY;
    for (int k = 0; k <= n; k++) {
      a[k] = -20 + 40.0 * k / n;
      l[k] = logdens(a[k]);
      if (l[k] > top) top = l[k];
    }
    double z = 0, m1 = 0, m2 = 0;
    for (int k = 0; k <= n; k++) {
      const double w = std::exp(l[k] - top);
      z += w;
      m1 += w * a[k];
      m2 += w * a[k] * a[k];
    }
    *mean = m1 / z;
    *var = m2 / z - *mean * *mean;
  }
};

// Conditionals from flat to sharply peaked (tau = 2000: the order-3 penalty
// with lambda near 300), the likelihood's mode near the prior's or far off.
const Conditional kCases[] = {{0.5, 2.0, 3.0, 20, 6},    {-1.0, 0.2, 10.0, 40, 1},
                              {2.0, 2000.0, 15.0, 40, 3}, {-8.0, 500.0, 30.0, 40, 0},
                              {0.0, 1e-3, 5.0, 40, 12}};

// M updates of update `type` (without overrelaxation, which alone would not be
// ergodic) as a chain on f, its mean and variance against f's.
void expectDrawsFrom(const Conditional& f, int type) {
  double mean, var;
  f.moments(&mean, &var);
  const int M = 20000, ia = 0, dim = 1, overrelax = 0;
  double a = f.mu, abscis[3], h[3], hp[3], rw[gsplineCommon::kArsRwork];
  int iw[gsplineCommon::kArsIwork];
  mcmc_Gspline2::start_abscis(abscis, f.mu, f.tau);
  double s1 = 0, s2 = 0;
  gsTest::seeded(70 + type, [&] {
    for (int t = 0; t < M; t++) {
      const double ea = std::exp(a);
      const double pars[4] = {f.mu, f.tau, ea, f.others + ea};
      const int ipars[2] = {f.N, f.nj};
      double newa = a;
      mcmc_Gspline2::draw_a(&newa, abscis, h, hp, rw, iw, &ia, &dim, &a, pars, ipars, &type,
                            &overrelax, "test");
      a = newa;
      s1 += a;
      s2 += a * a;
    }
  });
  const double m = s1 / M, v = s2 / M - m * m;
  // the chains are close to independent draws: 5 standard errors
  EXPECT_NEAR(m, mean, 5 * std::sqrt(var / M))
      << "type " << type << ", mu " << f.mu << ", tau " << f.tau;
  EXPECT_NEAR(v, var, 5 * var * std::sqrt(2.0 / M))
      << "type " << type << ", mu " << f.mu << ", tau " << f.tau;
}

}  // namespace

TEST(GsplineDrawA, SliceAndQuantileStartedRejectionDrawFromTheFullConditional) {
  for (const Conditional& f : kCases)
    for (int type : {gsplineCommon::Slice_, gsplineCommon::ARSquantile_}) expectDrawsFrom(f, type);
}

// Started at the mode, the envelope has a tangent of almost zero slope
// there, far below zero in log density.
TEST(GsplineDrawA, ModeStartedRejectionDrawsFromTheFullConditional) {
  for (const Conditional& f : kCases) expectDrawsFrom(f, gsplineCommon::ARSmode_);
}

// Prior precisions from flat to very sharp, each with the likelihood pulling
// the log-weight down (an empty component) and up (one holding most of the
// allocations).
TEST(GsplineDrawA, EveryDrawAcrossPrecisionsAndBothPulls) {
  for (double tau : {1.0, 50.0, 500.0, 2000.0, 1e5})
    for (const Conditional& f : {Conditional{-2.0, tau, 30.0, 40, 0},
                                 Conditional{1.0, tau, 5.0, 40, 30}})
      for (int type : {gsplineCommon::Slice_, gsplineCommon::ARSquantile_,
                       gsplineCommon::ARSmode_})
        expectDrawsFrom(f, type);
}
