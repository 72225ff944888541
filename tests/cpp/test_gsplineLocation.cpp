// The location move of a univariate G-spline random intercept
// (gsplineLocation.h) against a brute-force evaluation in R: the joint density
// of (intercept, b, a) given the sums intercept + b_k with every component
// summed, the map as a least-squares fit of the log-weights on 1, x, x^2, and
// its Jacobian as the determinant of the map on the constrained log-weights,
// built column by column.
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "model/NormalRE.h"
#include "model/gsplineLocation.h"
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
  bool proper;  // weight_prior "proper" (the null-space term from order 2)
  int ident;    // gsplineCommon::Mean_ or Reference_
  int ref;      // reference knot
  double tau, mu, A0, B0, delta;
};

const Case kCases[] = {
    {"order 3, proper, mean", 3, true, gsplineCommon::Mean_, 0, 1.2, 0.0, 0.01, 0.02, 0.4},
    {"order 2, proper, mean, mu 0.2", 2, true, gsplineCommon::Mean_, 0, 0.8, 0.2, 0.5, -0.3,
     -0.7},
    {"order 1, reference at 1", 1, false, gsplineCommon::Reference_, 1, 1.5, -0.1, 0.0, 0.0,
     0.25},
    {"order 0, reference", 0, false, gsplineCommon::Reference_, 0, 1.0, 0.0, 2.0, 1.0, -0.3},
};

Gspline2 build(const Case& c) {
  return gsTest::constrained(kA, c.order, c.proper, c.ident, c.ref);
}

// R: f(t, a) the log target with the intercept up by t and the b_k down by t,
// map(a, delta) the proposal, J(delta) log |det| of the map on the
// constrained log-weights.
std::string rModel(const Case& c) {
  const std::string L = std::to_string(2 * kK + 1);
  auto num = [](double v) { return std::to_string(v); };
  return "local({ x <- 0.5 * (-3:3); L <- " + L + "; b <- " + rvec(kB.data(), 8) +
         "; mu <- " + num(c.mu) + "; d <- " + num(1 / std::sqrt(c.tau)) +
         "; A0 <- " + num(c.A0) + "; B0 <- " + num(c.B0) + "; k <- " +
         std::to_string(c.order) + "; mean_id <- " +
         (c.ident == gsplineCommon::Mean_ ? "TRUE" : "FALSE") +
         "; iref <- " + std::to_string(c.ref + kK + 1) +
         "; nullq <- function(a) if (" + (c.proper ? "TRUE" : "FALSE") + " && k >= 2) {"
         "  pos <- (2 * (0:(L - 1)) - (L - 1)) / (L - 1);"
         "  Q <- qr.Q(qr(outer(pos, 0:(k - 1), `^`))); sum(crossprod(Q, a)^2) - sum(a)^2 / L"
         "} else 0;"
         "pen <- function(a) if (k == 0) sum(a^2) else sum(diff(a, differences = k)^2);"
         "f <- function(t, a) { w <- exp(a) / sum(exp(a));"
         "  sum(log(vapply(b - t, function(y) sum(w * dnorm(y, mu + d * x, d * 0.3)), 0))) -"
         "  2 / 2 * pen(a) - nullq(a) / (2 * L * 9) - A0 * t^2 / 2 + B0 * t };"
         "constrain <- function(a) a - if (mean_id) mean(a) else a[iref];"
         "map <- function(a, delta) { p <- drop(cbind(1, x, x^2) %*% qr.coef(qr(cbind(1, x, x^2)), a));"
         "  p2 <- drop(cbind(1, x - delta, (x - delta)^2) %*% qr.coef(qr(cbind(1, x, x^2)), a));"
         "  constrain(a + p2 - p) };"
         "free <- if (mean_id) 1:(L - 1) else setdiff(1:L, iref);"
         "embed <- function(u) { a <- numeric(L); a[free] <- u;"
         "  if (mean_id) a[L] <- -sum(u); a };"
         "J <- function(delta) determinant(sapply(seq_along(free), function(i)"
         "  map(embed(diag(length(free))[, i]), delta)[free]))$modulus;"
         "environment() })";
}

TEST(GsplineLocation, ProposalIsABijectionWithJacobianOne) {
  for (const Case& c : kCases) {
    const Gspline2 g = build(c);
    const int L = g.total_length();
    Vec there(L), back(L);
    gsplineLocation::propose(there.data(), g, g.a(0), c.delta);
    gsplineLocation::propose(back.data(), g, there.data(), -c.delta);
    for (int j = 0; j < L; j++) EXPECT_NEAR(back[j], g.a(0)[j], 1e-12) << c.what << " " << j;
    double ref[1 + 7];
    const std::string dl = std::to_string(c.delta);
    testR::evalDoubles("local({ e <- " + rModel(c) + "; c(e$J(" + dl + "), e$map(" +
                           rvec(g.a(0), L) + ", " + dl + ")) })",
                       ref, 1 + L);
    EXPECT_NEAR(ref[0], 0.0, 1e-10) << c.what;
    for (int j = 0; j < L; j++) EXPECT_NEAR(there[j], ref[1 + j], 1e-10) << c.what << " " << j;
  }
}

TEST(GsplineLocation, LogRatioAgreesWithTheJointDensity) {
  for (const Case& c : kCases) {
    Gspline2 g = build(c);
    NormalRE R = gsTest::randomIntercept(kB, c.tau, 3, 1.0, 0.5);
    R._REMean.aP()[0] = c.mu;
    g.scaleMargin(0, c.tau);
    const int L = g.total_length();
    Vec aProp(L);
    const double got =
        gsplineLocation::logRatio(g, R, kB.data(), 1, c.A0, c.B0, c.delta, aProp.data());
    const std::string dl = std::to_string(c.delta);
    double ref = 0;
    testR::evalDoubles("local({ e <- " + rModel(c) + "; a <- " + rvec(g.a(0), L) +
                           "; t <- -e$d * " + dl + "; e$f(t, e$map(a, " + dl +
                           ")) - e$f(0, a) + e$J(" + dl + ") })",
                       &ref, 1);
    // logMixture leaves out components below 1e-6 of the largest
    EXPECT_NEAR(got, ref, 1e-5) << c.what;
  }
}

TEST(GsplineLocation, AcceptedMovesKeepTheStateConsistent) {
  const Case& c = kCases[0];
  Gspline2 g = build(c);
  NormalRE R = gsTest::randomIntercept(kB, c.tau, 3, 1.0, 0.5);
  g.scaleMargin(0, c.tau);
  int accepted = 0;
  gsTest::seeded(5, [&] {
    for (int i = 0; i < 50; i++)
      accepted += gsplineLocation::draw(&g, R, kB.data(), 1, c.A0, c.B0) != 0.0;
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
}

}  // namespace
