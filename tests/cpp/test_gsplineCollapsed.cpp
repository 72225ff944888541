// The location and scale moves of a univariate G-spline random intercept with
// the allocations summed out: the summed-out density against R, and long runs
// of each Metropolis step (effects otherwise fixed) against its target,
// normalised on a fine grid in R, by a Kolmogorov test.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <string>
#include <vector>

#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "model/NormalRE.h"
#include "model/gsplineCollapsed.h"
#include "test_Gspline2_fixture.h"

namespace {

using Vec = std::vector<double>;
using testR::rvec;

const Vec kA = {-1.0, 0.3, 0.0, 0.8, -0.5};  // log-weights at knots -1, -0.5, 0, 0.5, 1
const Vec kB = {-0.9, -0.7, 0.1, 0.35, 0.6, 1.2, -0.2, 0.5};

// sum_k log sum_j w_j N(b_k - delta; d knot_j, (d sigma)^2) in R (w unnormalised).
std::string rLogMixture(const Vec& b) {
  return "function(delta, d) sum(log(sapply(" + rvec(b.data(), static_cast<int>(b.size())) +
         " - delta, function(x) sum(exp(" + rvec(kA.data(), 5) +
         ") * dnorm(x, d * 0.5 * (-2:2), d * 0.3)))))";
}

// Kolmogorov p-value of draws against the density exp(logf) normalised on grid.
double ksPvalue(const Vec& draws, const std::string& logf, double from, double to) {
  double p = -1;
  testR::evalDoubles("local({ lf <- " + logf + "; g <- seq(" + std::to_string(from) + ", " +
                         std::to_string(to) + ", length.out = 4001);"
                         "v <- vapply(g, lf, 0); f <- exp(v - max(v[is.finite(v)]));"
                         "f[!is.finite(f)] <- 0; F <- cumsum(c(0, (f[-1] + f[-length(f)]) / 2));"
                         "F <- F / F[length(F)];"
                         "suppressWarnings(ks.test(" +
                         rvec(draws.data(), static_cast<int>(draws.size())) +
                         ", function(q) approx(g, F, q, rule = 2)$y))$p.value })",
                     &p, 1);
  return p;
}

TEST(GsplineCollapsed, LogMixtureAgreesWithR) {
  const Gspline2 g = gsTest::Args(2, 2, kA).build();
  double ref[3];
  testR::evalDoubles("local({ f <- " + rLogMixture(kB) +
                         "; c(f(0, 1), f(0.3, 1), f(-0.2, 0.7)) })",
                     ref, 3);
  // logMixture leaves out N log(sigma sqrt(2 pi)), which depends on neither delta nor d
  const int N = static_cast<int>(kB.size());
  const double c = N * std::log(0.3 * std::sqrt(2 * M_PI));
  const double got[3] = {gsplineCollapsed::logMixture(g, kB.data(), 1, N, 0.0, 0.0, 1.0),
                         gsplineCollapsed::logMixture(g, kB.data(), 1, N, 0.0, 0.3, 1.0),
                         gsplineCollapsed::logMixture(g, kB.data(), 1, N, 0.0, -0.2, 0.7)};
  for (int i = 0; i < 3; i++) EXPECT_NEAR(got[i] - c, ref[i], 1e-6) << i;
}

// Each case: a prior of the scale (code, its two parameters) or, for the
// location, the thresholds' prior precision P and mean m (current value 0).
struct Case {
  const char* what;
  bool scale;
  int code;
  double df, invScale;  // scale: shape/rate (3) or the lower limit of tau (2)
  double P, m;          // location
  double tau;
};

TEST(GsplineCollapsed, LongRunsFollowTheirTargets) {
  const Case cases[] = {
      {"scale, uniform SD prior", true, 2, 0.0, 1 / (1.3 * 1.3), 0, 0, 1.0},
      {"scale, gamma prior", true, 3, 2.0, 1.5, 0, 0, 1.0},
      {"location, flat prior", false, 2, 0.0, 0.0, 0.0, 0.0, 1.5},
      {"location, normal prior", false, 2, 0.0, 0.0, 4.0, 0.3, 0.8},
  };
  const int n = 2000, thin = 50;
  int seed = 20261221;
  for (const Case& c : cases) {
    testR::eval("set.seed(" + std::to_string(seed++) + ")");
    Gspline2 g = gsTest::Args(2, 2, kA).build();
    NormalRE R = gsTest::randomIntercept(kB, c.tau, c.code, c.df, c.invScale);
    g.scaleMargin(0, c.tau);
    Vec draws;
    double shift = 0.0;  // the thresholds' displacement, the sum of the accepted deltas
    GetRNGstate();
    for (int i = 0; i < n; i++) {
      for (int j = 0; j < thin; j++) {
        if (c.scale) {
          gsplineCollapsed::drawScale(&g, &R);
        } else {
          const double delta = gsplineCollapsed::drawShift(g, R, R._Theta.aP(), 1, c.P,
                                                           c.P * (c.m - shift));
          shift += delta;
          for (int k = 0; k < R._N; k++) R._Theta.aP()[k] -= delta;
        }
      }
      draws.push_back(c.scale ? -0.5 * std::log(R._REInvVar.aP()[0]) : shift);
    }
    PutRNGstate();
    if (c.scale) {
      // the state's precision, root, variance and the G-spline's scaling agree
      const double t = R._REInvVar.aP()[0];
      EXPECT_DOUBLE_EQ(R._REInvVarL.aP()[0], std::sqrt(t)) << c.what;
      EXPECT_DOUBLE_EQ(R._REVar.aP()[0], 1 / t) << c.what;
      EXPECT_DOUBLE_EQ(g.sigmaScaled()[0], 0.3 / std::sqrt(t)) << c.what;
      const std::string prior =
          c.code == 2 ? "if (exp(s) < 1.3) s else -Inf"
                      : "{ t <- exp(-2 * s); 2 * log(t) - 1.5 * t }";
      const std::string logf = "function(s) (" + rLogMixture(kB) + ")(0, exp(s)) + " + prior;
      EXPECT_GT(ksPvalue(draws, logf, -3, 1), 1e-3) << c.what;
    } else {
      const std::string logf = "function(x) (" + rLogMixture(kB) + ")(x, " +
                               std::to_string(1 / std::sqrt(c.tau)) + ") - " +
                               std::to_string(c.P) + " * (x - " + std::to_string(c.m) +
                               ")^2 / 2";
      EXPECT_GT(ksPvalue(draws, logf, -3, 3), 1e-3) << c.what;
    }
  }
}

}  // namespace
