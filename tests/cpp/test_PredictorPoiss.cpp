/*
 * Checks a Poisson regression predictor against values computed in R, from construction through
 * likelihood and updates to printing. Data simulates one small data set in R and copies it to C++;
 * its objects and the helper lt stay in the R workspace, where later expressions use them, so a
 * Data must be constructed before those are evaluated. The likelihood call turns the linear
 * predictor into expected counts, score and information. The update then carries the
 * log-likelihood and counts from call to call, so both must match the current coefficients before
 * the first update.
 */
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <string>
#include <vector>

#include "cumlogitReference.h"
#include "embeddedR.h"
#include "testAsserts.h"
#include "model/PredictorPoiss.h"

using cumlogitRef::fromR;
using cumlogitRef::rvec;

namespace {
using testR::expectArrayNear;
using testR::printedWhile;

// An intercept and two covariates, six observations with offsets.
struct Data {
  // These sizes are repeated in the R text of the constructor and must be changed together with
  // it.
  int n = 6, p = 3;
  // prior holds the p means first, then the p inverse variances; lyf holds log(y!), the part of
  // the log-likelihood that depends on the data alone.
  std::vector<double> X, theta, prior, offset, lyf;
  std::vector<int> y;

  Data() {
    testR::eval(
        "set.seed(7); n <- 6; p <- 3;"
        "X <- rbind(1, round(rnorm(n), 3), rbinom(n, 1, 0.5));"
        "theta <- c(0.4, 0.3, -0.5); prior <- c(0, 0.1, -0.2, 0.5, 1, 2);"
        "offset <- round(log(runif(n, 0.5, 2)), 3); y <- c(0, 3, 1, 2, 0, 5);"
        "lt <- function(m) m[lower.tri(m, TRUE)]");
    // R flattens by column and X has one column per observation, so the three covariate values of
    // an observation lie next to each other.
    X = fromR("X", p * n);
    theta = fromR("theta", p);
    prior = fromR("prior", 2 * p);
    offset = fromR("offset", n);
    y = cumlogitRef::intsFromR("y", n);
    lyf = fromR("lfactorial(y)", n);
  }
  PredictorPoiss build() const { return PredictorPoiss(p, n, theta.data(), prior.data(), X.data()); }
};

}  // namespace

TEST(PredictorPoiss, BuildCopiesCoefficientsPriorsDesignAndProducts) {
  const Data d;
  const PredictorPoiss P = d.build();
  EXPECT_EQ(P._p, 3);
  EXPECT_EQ(P._nTheta, 3);
  EXPECT_EQ(P._n, 6);
  const std::vector<double> zeros(3, 0.0);
  // The proposal copies of the coefficients and the linear predictor must start equal to the
  // current ones, while the score and work vectors start at zero.
  struct { const MatrixRect<double>& m; std::vector<double> expected; const char* name; } vectors[] = {
      {P._Theta, d.theta, "Theta"},
      {P._ThetaProp, d.theta, "ThetaProp"},
      {P._PriorMean, fromR("prior[1:3]", 3), "PriorMean"},
      {P._PriorInvVar, fromR("prior[4:6]", 3), "PriorInvVar"},
      {P._PriorWMean, fromR("prior[1:3] * prior[4:6]", 3), "PriorWMean"},
      {P._ThetaWork, zeros, "ThetaWork"},
      {P._U, zeros, "U"},
      {P._eta, fromR("drop(crossprod(X, theta))", 6), "eta"},
      {P._etaProp, fromR("drop(crossprod(X, theta))", 6), "etaProp"},
      {P._X, d.X, "X"}};
  for (const auto& v : vectors) {
    // The comparison below receives a bare pointer, so a wrong length has to stop the test first,
    // or it could read past the array.
    ASSERT_EQ(v.m.length(), int(v.expected.size())) << v.name;
    expectArrayNear(v.m.aP(), v.expected, 1e-15, v.name);
  }
  EXPECT_EQ(P._eta.nrow(), 1);
  EXPECT_EQ(P._I.nrow(), 3);
  // A packed lower triangle for p = 3 has 3 * 4 / 2 = 6 elements.
  EXPECT_EQ(P._work.length(), 6);
}

TEST(PredictorPoiss, DegenerateShapes) {
  const double theta[] = {0.5, -0.5}, prior[] = {0, 0, 1, 1}, X[] = {1, 2, 3, 4, 5, 6};
  struct Case { int p, n; } cases[] = {{0, 3}, {2, 0}, {0, 0}, {1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
    PredictorPoiss P(c.p, c.n, theta, prior, X);
    // The work array keeps one element even without coefficients; p = 2 needs 2 * 3 / 2 = 3.
    EXPECT_EQ(P._work.length(), c.p > 0 ? c.p * (c.p + 1) / 2 : 1);
    EXPECT_EQ(P._Theta.length(), c.p);
    ASSERT_EQ(P._eta.length(), c.n);
    // Without coefficients the proposal predictor is empty, but the current one still has n zeros.
    EXPECT_EQ(P._etaProp.length(), c.p > 0 ? c.n : 0);
    // Of the shapes with coefficients only p = 1 has observations, so one product is the whole
    // predictor: 0.5, 1 and 1.5 here, then 2, 4 and 6 after the change.
    for (int i = 0; i < c.n; i++) EXPECT_EQ(P._eta.aP()[i], c.p ? 0.5 * X[i] : 0.0);
    const double newTheta[] = {2.0, 3.0};
    P.change_Theta(newTheta);
    for (int i = 0; i < c.n; i++) EXPECT_EQ(P._eta.aP()[i], c.p ? 2.0 * X[i] : 0.0);
  }
}

TEST(PredictorPoiss, LogLikelihoodScoreInformationAndGuardedCountsMatchR) {
  const Data d;
  PredictorPoiss P = d.build();
  // Starting at -1, which no expected count can be, exposes entries left unfilled.
  std::vector<double> mu(d.n, -1.0);
  double ll = 0;
  P.ll_poisson(&ll, mu.data(), d.offset.data(), d.y.data(), d.lyf.data(), 2);
  // The terms y_i offset_i, free of the coefficients, are left out.
  EXPECT_NEAR(ll, fromR("eta <- drop(crossprod(X, theta)); mu <- exp(eta + offset);"
                        "sum(dpois(y, mu, log = TRUE)) - sum(y * offset)", 1)[0], 1e-13);
  // mu in R was assigned by the log-likelihood expression above, so this must be evaluated after
  // it.
  expectArrayNear(mu.data(), fromR("mu", d.n), 1e-14, "mu");
  expectArrayNear(P._U.aP(), fromR("drop(X %*% (y - mu))", 3), 1e-13, "U");
  expectArrayNear(P._I.aP(), fromR("lt(X %*% (mu * t(X)))", 6), 1e-13, "I");

  // eta + offset = -200 gives a count of exactly 0, +200 plus infinity.
  std::vector<double> offset = d.offset;
  // Subtracting the linear predictor makes the sum -200. A plain exp(-200) is positive, so the
  // exact 0 comes from the guard; y[0] is 0, and the log-likelihood stays finite.
  offset[0] = -200 - P._eta.aP()[0];
  P.ll_poisson(&ll, mu.data(), offset.data(), d.y.data(), d.lyf.data(), 0);
  EXPECT_EQ(mu[0], 0.0);
  EXPECT_TRUE(R_finite(ll));
  offset[2] = 200 - P._eta.aP()[2];
  P.ll_poisson(&ll, mu.data(), offset.data(), d.y.data(), d.lyf.data(), 0);
  EXPECT_EQ(mu[2], R_PosInf);
  // The expected count enters with a minus sign, so one infinite count takes the whole
  // log-likelihood to minus infinity.
  EXPECT_EQ(ll, R_NegInf);
}

TEST(PredictorPoiss, UpdateKeepsStateConsistentAndCopiesAreDeep) {
  const Data d;
  PredictorPoiss P = d.build();
  MatrixRect<double> mu(1, d.n), muProp(1, d.n);
  double ll = 0;
  P.ll_poisson(&ll, mu.aP(), d.offset.data(), d.y.data(), d.lyf.data(), 2);
  int accepted = 0;
  testR::eval("set.seed(12)");
  GetRNGstate();
  for (int it = 0; it < 40; it++) {
    const std::vector<double> before(P._Theta.aP(), P._Theta.aP() + 3);
    // The start value -1 makes a flag the update forgot to set fail the next check.
    int accept = -1;
    P.update1(&accept, &ll, &mu, &muProp, d.offset.data(), d.y.data(), d.lyf.data());
    ASSERT_TRUE(accept == 0 || accept == 1);
    accepted += accept;
    // Tolerance 0: a rejected proposal must leave the coefficients exactly as they were.
    if (!accept) expectArrayNear(P._Theta.aP(), before, 0, "rejected Theta");
    // The recomputation runs on a copy, so it cannot repair a stale predictor or likelihood in P
    // before the next update.
    PredictorPoiss ref = P;
    std::vector<double> refMu(d.n);
    double refLl = 0;
    ref.change_Theta(P._Theta.aP());
    ref.ll_poisson(&refLl, refMu.data(), d.offset.data(), d.y.data(), d.lyf.data(), 0);
    ASSERT_NEAR(ll, refLl, 1e-12 * (1 + std::fabs(refLl)));
    expectArrayNear(mu.aP(), refMu, 1e-14, "mu");
    expectArrayNear(P._eta.aP(), std::vector<double>(ref._eta.aP(), ref._eta.aP() + d.n), 1e-15,
                    "eta");
  }
  PutRNGstate();
  // With enough acceptances among the 40 steps, the checks in the loop cover accepted moves as
  // well as rejected ones.
  EXPECT_GT(accepted, 10);

  // A copy owns its storage.
  PredictorPoiss copy(P);
  copy._X.aP()[0] = 99;
  copy._Theta.aP()[0] = 99;
  EXPECT_NE(P._X.aP()[0], 99);
  EXPECT_NE(P._Theta.aP()[0], 99);

  // Without coefficients there is nothing to update and nothing is drawn.
  PredictorPoiss P0(0, d.n, nullptr, nullptr, nullptr);
  // 7 and -3 are marks that must survive, since an update without coefficients returns without
  // touching its outputs.
  int accept = 7;
  double ll0 = -3;
  testR::eval("set.seed(5)");
  GetRNGstate();
  P0.update1(&accept, &ll0, &mu, &muProp, d.offset.data(), d.y.data(), d.lyf.data());
  // The first uniform after the seed equals R's runif(1) only if the update consumed no random
  // numbers.
  const double u = unif_rand();
  PutRNGstate();
  EXPECT_EQ(accept, 7);
  EXPECT_EQ(ll0, -3);
  EXPECT_EQ(u, fromR("set.seed(5); runif(1)", 1)[0]);
}

TEST(PredictorPoiss, PrintShowsTheRequestedObservations) {
  const Data d;
  const PredictorPoiss P = d.build();
  auto printed = [&](int nobs) { return printedWhile([&] { P.print(nobs); }); };
  const std::string all = printed(-1), two = printed(2);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(all.rfind("\nObject of class PredictorPoiss:\n=================================\n"
                      "p=3,  nTheta=3\nn=6\n\nTHETA:\n", 0), 0u);
  for (const char* label : {"\nPRIOR FOR THETA:\n", "* PriorMean: ", "* PriorInvVar: ",
                            "* PriorWMean: ", "\nLINEAR PREDICTORS:\n", "* eta:\n",
                            "\nDESIGN MATRICES:\n", "* X:\n"})
    EXPECT_NE(all.find(label), std::string::npos) << label;
  // A request beyond the 6 observations prints the same as -1, which shows them all.
  EXPECT_EQ(printed(100), all);
  EXPECT_LT(two.size(), all.size());
}
