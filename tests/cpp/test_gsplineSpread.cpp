// The spread move of a univariate G-spline random intercept (gsplineSpread.h)
// against a brute-force evaluation in R: the joint density of (log d, a) given
// the effects with every component summed, the map as a least-squares fit of
// the log-weights on 1, x, x^2, and its Jacobian as the determinant of the map
// on the constrained log-weights, built column by column.
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "model/NormalRE.h"
#include "model/gsplineSpread.h"
#include "test_Gspline2_fixture.h"

namespace {

using Vec = std::vector<double>;
using testR::rvec;

const int kK = 3;  // knots 0.5 * (-3:3), sigma 0.3 (the fixture's)
const Vec kA = {-2.1, -0.4, 0.3, 0.9, 0.2, -1.5, -1.2};
const Vec kB = {-0.9, -0.7, 0.1, 0.35, 0.6, 1.2, -0.2, 0.5};

struct Case {
  const char* what;
  int order;
  bool proper;   // weight_prior "proper" (the null-space term from order 2)
  int ident;     // gsplineCommon::Mean_ or Reference_
  int ref;       // reference knot
  int code;      // prior of the scale: 2 uniform SD (invScale = 1/S^2), 3 gamma
  double df, invScale, tau, mu, eps;
};

const Case kCases[] = {
    {"order 3, proper, mean, gamma", 3, true, gsplineCommon::Mean_, 0, 3, 2.0, 1.5, 1.2, 0.0, 0.3},
    {"order 2, proper, mean, uniform SD", 2, true, gsplineCommon::Mean_, 0, 2, 0, 1 / 9.0, 0.8,
     0.2, -0.4},
    {"order 0, reference, gamma", 0, false, gsplineCommon::Reference_, 0, 3, 1.0, 0.5, 1.5, -0.1,
     0.25},
    {"order 1, reference at 1, uniform SD", 1, false, gsplineCommon::Reference_, 1, 2, 0,
     1 / 4.0, 1.0, 0.0, 0.6},
};

// The G-spline of a case, its log-weights kA shifted to the constraint.
Gspline2 build(const Case& c) {
  return gsTest::constrained(kA, c.order, c.proper, c.ident, c.ref);
}

// R: f(logd, a) the log target, map(a, c) the proposal, J(c) log |det| of
// the map on the constrained log-weights (all but one coordinate free).
std::string rModel(const Case& c) {
  const std::string L = std::to_string(2 * kK + 1);
  return "local({ x <- 0.5 * (-3:3); L <- " + L + "; b <- " + rvec(kB.data(), 8) +
         "; mu <- " + std::to_string(c.mu) + "; k <- " + std::to_string(c.order) +
         "; mean_id <- " + (c.ident == gsplineCommon::Mean_ ? "TRUE" : "FALSE") +
         "; iref <- " + std::to_string(c.ref + kK + 1) +
         "; nullq <- function(a) if (" + (c.proper ? "TRUE" : "FALSE") + " && k >= 2) {"
         "  pos <- (2 * (0:(L - 1)) - (L - 1)) / (L - 1);"
         "  Q <- qr.Q(qr(outer(pos, 0:(k - 1), `^`))); sum(crossprod(Q, a)^2) - sum(a)^2 / L"
         "} else 0;"
         "pen <- function(a) if (k == 0) sum(a^2) else sum(diff(a, differences = k)^2);"
         "prior_d <- function(s) { t <- exp(-2 * s); " +
         (c.code == 2 ? "if (t >= " + std::to_string(c.invScale) + ") s else -Inf"
                      : std::to_string(c.df) + " * log(t) - " + std::to_string(c.invScale) +
                            " * t") +
         " };"
         "f <- function(s, a) { d <- exp(s); w <- exp(a) / sum(exp(a));"
         "  sum(log(vapply(b, function(y) sum(w * dnorm(y, mu + d * x, d * 0.3)), 0))) -"
         "  2 / 2 * pen(a) - nullq(a) / (2 * L * 9) + prior_d(s) };"
         "constrain <- function(a) a - if (mean_id) mean(a) else a[iref];"
         "map <- function(a, cc) { X <- cbind(1, x, x^2); co <- qr.coef(qr(X), a);"
         "  constrain(a + drop(cbind(0, (cc - 1) * x, (cc^2 - 1) * x^2) %*% co)) };"
         "free <- if (mean_id) 1:(L - 1) else setdiff(1:L, iref);"
         "embed <- function(u) { a <- numeric(L); a[free] <- u;"
         "  if (mean_id) a[L] <- -sum(u); a };"
         "J <- function(cc) determinant(sapply(seq_along(free), function(i)"
         "  map(embed(diag(length(free))[, i]), cc)[free]))$modulus;"
         "environment() })";
}

TEST(GsplineSpread, ProposalIsABijectionWithJacobianCCubed) {
  for (const Case& c : kCases) {
    const Gspline2 g = build(c);
    const int L = g.total_length();
    Vec there(L), back(L);
    gsplineSpread::propose(there.data(), g, g.a(0), c.eps);
    gsplineSpread::propose(back.data(), g, there.data(), -c.eps);
    for (int j = 0; j < L; j++) EXPECT_NEAR(back[j], g.a(0)[j], 1e-12) << c.what << " " << j;
    double ref[1 + 7];
    testR::evalDoubles("local({ e <- " + rModel(c) + "; c(e$J(exp(" + std::to_string(c.eps) +
                           ")), e$map(" + rvec(g.a(0), L) + ", exp(" + std::to_string(c.eps) +
                           "))) })",
                       ref, 1 + L);
    EXPECT_NEAR(ref[0], 3 * c.eps, 1e-10) << c.what;
    for (int j = 0; j < L; j++) EXPECT_NEAR(there[j], ref[1 + j], 1e-10) << c.what << " " << j;
  }
}

TEST(GsplineSpread, LogRatioAgreesWithTheJointDensity) {
  for (const Case& c : kCases) {
    Gspline2 g = build(c);
    NormalRE R = gsTest::randomIntercept(kB, c.tau, c.code, c.df, c.invScale);
    R._REMean.aP()[0] = c.mu;
    g.scaleMargin(0, c.tau);
    const int L = g.total_length();
    Vec aProp(L);
    const double got = gsplineSpread::logRatio(g, R, c.eps, aProp.data());
    const std::string s = std::to_string(-0.5 * std::log(c.tau)), e = std::to_string(c.eps);
    double ref = 0;
    testR::evalDoubles("local({ e <- " + rModel(c) + "; a <- " + rvec(g.a(0), L) +
                           "; e$f(" + s + " + " + e + ", e$map(a, exp(" + e + "))) - e$f(" + s +
                           ", a) + e$J(exp(" + e + ")) })",
                       &ref, 1);
    // logMixture leaves out components below 1e-6 of the largest
    EXPECT_NEAR(got, ref, 1e-5) << c.what;
  }
}

TEST(GsplineSpread, AcceptedMovesKeepTheStateConsistent) {
  const Case& c = kCases[0];
  Gspline2 g = build(c);
  NormalRE R = gsTest::randomIntercept(kB, c.tau, c.code, c.df, c.invScale);
  g.scaleMargin(0, c.tau);
  int accepted = 0;
  gsTest::seeded(5, [&] {
    for (int i = 0; i < 50; i++) accepted += gsplineSpread::move(&g, &R);
  });
  EXPECT_GT(accepted, 5);
  const int L = g.total_length();
  double sum = 0, mean = 0;
  for (int j = 0; j < L; j++) {
    sum += std::exp(g.a(0)[j]);
    mean += g.a(0)[j] / L;
    EXPECT_DOUBLE_EQ(g.expa(0)[j], std::exp(g.a(0)[j]));
  }
  EXPECT_NEAR(mean, 0, 1e-12);
  EXPECT_NEAR(g.sumexpa()[0], sum, 1e-12 * sum);
  const double t = R._REInvVar.aP()[0];
  EXPECT_DOUBLE_EQ(R._REVar.aP()[0], 1 / t);
  EXPECT_DOUBLE_EQ(g.sigmaScaled()[0], 0.3 / std::sqrt(t));
}

}  // namespace
