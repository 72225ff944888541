/*
 * Checks a cumulative logit predictor with GoogleTest against reference values computed in an
 * embedded R session. The fixture creates its data as R variables and copies them into C++
 * vectors, so both sides work from the same numbers and later R expressions can refer to X, V,
 * theta or y by name. The tests cover construction, likelihood and derivatives, the random update
 * step, printing and copying. The tests that run a chain share one order of calls: compute the
 * log-likelihood and probabilities with ll_cumlogit2, seed R, load the generator state, run
 * update1 repeatedly, then store the state again.
 */
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "cumlogitReference.h"
#include "embeddedR.h"
#include "testAsserts.h"
#include "model/PredictorCL.h"
#include "model/ll_cumlogit.h"

using cumlogitRef::fromR;
using cumlogitRef::rvec;

namespace {
using testR::expectArrayNear;
using testR::printedWhile;

// Two covariates with a common coefficient, three categories, seven
// observations; logit-specific coefficients for an intercept and, when q = 2,
// a covariate (whose differing slopes can make the logits cross).
struct Data {
  int n = 7, p = 2, q, C = 2;
  // Members are initialised in declaration order, so nTheta must stay below p, q and C. With q = 2
  // it is 2 + 2 * 2 = 6, with q = 1 it is 4.
  int nTheta = p + q * C;
  std::vector<double> X, V, theta, prior, offset;
  std::vector<int> y;

  // The variables stay in the R session and a new Data overwrites them, so R expressions in a test
  // refer to the fixture built last. The prior is nTheta means followed by nTheta inverse
  // variances; for q = 1 these are elements 1 to 4 and 7 to 10 of the twelve listed.
  explicit Data(int q_ = 2) : q(q_) {
    cumlogitRef::define();
    testR::eval(
        "set.seed(2024); n <- 7; p <- 2; C <- 2; q <- " + std::to_string(q) + ";"
        "X <- matrix(round(rnorm(p * n), 3), p, n);"
        "V <- rbind(1, round(runif(n, -1, 1), 3))[1:q, , drop = FALSE];"
        "theta <- if (q == 2) c(1.0, 0.3, -0.8, -0.2, 0.7, -0.4) else c(1.0, -0.8, 0.7, -0.4);"
        "nTheta <- length(theta);"
        "prior <- c(0.1, -0.2, 0.3, 0, 0.5, -1, 0.5, 1, 2, 0.25, 4, 1);"
        "prior <- c(prior[1:nTheta], prior[6 + 1:nTheta]);"
        "offset <- matrix(round(rnorm(C * n, 0, 0.3), 3), C, n);"
        "y <- c(0, 2, 1, 1, 2, 0, 1)");
    // These reads must follow the eval, which creates the variables. X is p x n and V is q x n,
    // with one column per observation.
    X = fromR("X", p * n);
    V = fromR("V", q * n);
    theta = fromR("theta", nTheta);
    prior = fromR("prior", 2 * nTheta);
    offset = fromR("offset", C * n);
    y = cumlogitRef::intsFromR("y", n);
  }
  PredictorCL build() const {
    return PredictorCL(p, q, n, C, theta.data(), prior.data(), X.data(), V.data());
  }
};

// Linear predictors of the object against a recomputation in R from its _Theta.
void expectEtasAgreeWithTheta(const PredictorCL& P, const Data& d) {
  // The reference starts from the object's own coefficients, so the check works after they change,
  // not just for the starting values. In R, 1:p binds tighter than the addition, so C * q + 1:p
  // picks the last p elements; with q = 2 these are 5 and 6, the common coefficients.
  const std::string th = rvec(P._Theta.aP(), d.nTheta);
  expectArrayNear(P._eta.aP(), fromR("clEta(" + th + ", X, V, C)", d.C * d.n), 1e-13, "eta");
  expectArrayNear(P._etaX.aP(),
                  fromR("drop(crossprod(" + th + "[C * q + 1:p], X))", d.n),
                  1e-13, "etaX");
  // Setting the common coefficients to zero leaves the logit-specific part, which is what _etaV
  // must hold on its own.
  expectArrayNear(P._etaV.aP(),
                  fromR("clEta(replace(" + th + ", C * q + 1:p, 0), X, V, C)", d.C * d.n), 1e-13,
                  "etaV");
}

std::string printed(const PredictorCL& P, int nobs) {
  return printedWhile([&] { P.print(nobs); });
}

}  // namespace

TEST(PredictorCL, BuildCopiesCoefficientsPriorsAndDesignInLayout) {
  const Data d;
  const PredictorCL P = d.build();
  EXPECT_EQ(P._p, 2);
  EXPECT_EQ(P._q, 2);
  EXPECT_EQ(P._nTheta, 6);
  EXPECT_EQ(P._n, 7);
  EXPECT_EQ(P._C, 2);
  const std::vector<double> zeros(d.nTheta, 0.0);
  // The weighted mean is the elementwise product of prior mean and inverse variance; the first
  // element is 0.1 * 0.5 = 0.05.
  const std::vector<double> wmean = fromR("prior[1:nTheta] * prior[nTheta + 1:nTheta]", d.nTheta);
  // The proposal starts equal to the current coefficients, while the score and work vectors start
  // at zero. The rows refer to the matrices inside P rather than copying them, so P has to outlive
  // this table.
  struct { const MatrixRect<double>& m; std::vector<double> expected; const char* name; } vectors[] = {
      {P._Theta, d.theta, "Theta"},
      {P._ThetaProp, d.theta, "ThetaProp"},
      {P._PriorMean, fromR("prior[1:nTheta]", d.nTheta), "PriorMean"},
      {P._PriorInvVar, fromR("prior[nTheta + 1:nTheta]", d.nTheta), "PriorInvVar"},
      {P._PriorWMean, wmean, "PriorWMean"},
      {P._ThetaWork, zeros, "ThetaWork"},
      {P._U, zeros, "U"}};
  for (const auto& v : vectors) {
    ASSERT_EQ(v.m.nrow(), 1) << v.name;
    ASSERT_EQ(v.m.ncol(), d.nTheta) << v.name;
    expectArrayNear(v.m.aP(), v.expected, 0, v.name);
  }
  ASSERT_EQ(P._I.nrow(), d.nTheta);
  // The symmetric matrix is stored as a packed triangle: 6 * 7 / 2 = 21 elements for six
  // coefficients.
  expectArrayNear(P._I.aP(), std::vector<double>(21, 0.0), 0, "I");
  ASSERT_EQ(P._work.length(), 5 * d.C);
  expectArrayNear(P._X.aP(), d.X, 0, "X");
  expectArrayNear(P._V.aP(), d.V, 0, "V");

  struct { const MatrixRect<double>& m; int nrow; } shapes[] = {
      {P._etaX, 1}, {P._etaV, 2}, {P._eta, 2}, {P._etaXProp, 1}, {P._etaVProp, 2}, {P._etaProp, 2}};
  for (const auto& s : shapes) {
    EXPECT_EQ(s.m.nrow(), s.nrow);
    EXPECT_EQ(s.m.ncol(), d.n);
  }
  expectEtasAgreeWithTheta(P, d);
  // Tolerance 0 demands that the proposal predictors start exactly equal to the current ones. The
  // lengths are C * n = 14 for eta and etaV, and n = 7 for etaX.
  expectArrayNear(P._etaProp.aP(), std::vector<double>(P._eta.aP(), P._eta.aP() + 14), 0, "etaProp");
  expectArrayNear(P._etaXProp.aP(), std::vector<double>(P._etaX.aP(), P._etaX.aP() + 7), 0, "etaXProp");
  expectArrayNear(P._etaVProp.aP(), std::vector<double>(P._etaV.aP(), P._etaV.aP() + 14), 0, "etaVProp");
}

TEST(PredictorCL, DegenerateShapes) {
  const double theta[] = {0.5, -0.5, 1.0}, prior[] = {0, 0, 0, 1, 1, 1};
  const double X[] = {1, 2, 3, 4}, V[] = {1, 1, 1, 1};
  struct Case {
    // The fields are in the order p, q, C, n, but the constructor takes n before C; as all four
    // are ints, a swap would compile unnoticed. The cases are no coefficients, no observations,
    // neither, common coefficients only and logit-specific coefficients only.
    int p, q, C, n;
  } cases[] = {{0, 0, 2, 4}, {1, 1, 2, 0}, {0, 0, 1, 0}, {1, 0, 3, 4}, {0, 1, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " q=" << c.q << " C=" << c.C << " n=" << c.n);
    PredictorCL P(c.p, c.q, c.n, c.C, theta, prior, X, V);
    const int nTheta = c.p + c.q * c.C;
    EXPECT_EQ(P._nTheta, nTheta);
    EXPECT_EQ(P._Theta.length(), nTheta);
    EXPECT_EQ(P._I.nrow(), nTheta);
    // The partial predictors have storage only if there are both coefficients and observations. It
    // is the total that counts: with p = 0, q = 1, C = 2 and n = 4, _etaX still has four elements
    // although no common coefficient exists.
    const bool products = nTheta > 0 && c.n > 0;
    EXPECT_EQ(P._etaX.length(), products ? c.n : 0);
    EXPECT_EQ(P._etaV.length(), products ? c.C * c.n : 0);
    EXPECT_EQ(P._etaProp.length(), products ? c.C * c.n : 0);
    EXPECT_EQ(P._X.length(), products ? c.p * c.n : 0);
    // Without coefficients the linear predictor is C x n zeros (when n > 0).
    ASSERT_EQ(P._eta.length(), c.n > 0 ? c.C * c.n : 0);
    if (nTheta == 0 && c.n > 0) {
      EXPECT_EQ(P._eta.nrow(), c.C);
      for (int k = 0; k < P._eta.length(); k++) EXPECT_EQ(P._eta.aP()[k], 0.0);
    }
    // change_Theta keeps the invariants in every shape.
    const double newTheta[] = {2.0, 3.0, 4.0};
    P.change_Theta(newTheta);
    for (int k = 0; k < nTheta; k++) EXPECT_EQ(P._Theta.aP()[k], newTheta[k]);
    if (nTheta == 0) {
      for (int k = 0; k < P._eta.length(); k++) EXPECT_EQ(P._eta.aP()[k], 0.0);
    }
    // A single common coefficient of 2 gives 2, 4, 6 and 8 for the four observations, the same in
    // the three logits.
    if (c.p == 1 && c.q == 0 && c.n == 4) {
      for (int i = 0; i < 4; i++)
        for (int l = 0; l < c.C; l++) EXPECT_EQ(P._eta.a(l, i), 2.0 * X[i]);
    }
    // With V equal to 1 the predictor is the coefficient itself, which also fixes the layout: the
    // first element belongs to logit 0 and the second to logit 1.
    if (c.p == 0 && c.q == 1 && c.n == 4) {
      for (int i = 0; i < 4; i++) {
        EXPECT_EQ(P._eta.a(0, i), 2.0);
        EXPECT_EQ(P._eta.a(1, i), 3.0);
        EXPECT_EQ(P._etaX.aP()[i], 0.0);
      }
    }
  }
}

TEST(PredictorCL, NoCoefficientsUpdateLeavesEverythingAlone) {
  const double X[] = {1, 2, 3}, V[] = {1, 1, 1};
  PredictorCL P(0, 0, 3, 2, nullptr, nullptr, X, V);
  MatrixRect<double> prob(3, 3), probProp(3, 3), offset(2, 3);
  prob.fillBy(0.25);
  const int yv[] = {0, 1, 2};
  MatrixRect<int> y(1, 3, yv, 0);
  // The values 7 and -3.5 are markers that an update would be unlikely to produce, so finding them
  // afterwards shows that neither output was written.
  int accept = 7;
  double ll = -3.5;
  testR::eval("set.seed(5)");
  GetRNGstate();
  P.update1(&accept, &ll, &prob, &probProp, &offset, &y);
  // The generator was loaded from seed 5 just before the update, so this must be the first uniform
  // of that seed. GetRNGstate has to come after set.seed, because it loads the seed that R has
  // stored.
  const double u = unif_rand();
  PutRNGstate();
  EXPECT_EQ(accept, 7);
  EXPECT_EQ(ll, -3.5);
  for (int k = 0; k < 9; k++) EXPECT_EQ(prob.aP()[k], 0.25);
  double ref = 0;
  testR::evalDoubles("set.seed(5); runif(1)", &ref, 1);
  EXPECT_EQ(u, ref) << "a random number was consumed";
}

TEST(PredictorCL, RejectsFewerThanOneLogit) {
  const double theta[] = {1}, prior[] = {0, 1}, X[] = {1};
  for (int C : {0, -1}) {
    std::string msg;
    // With q = 0 the last argument supplies no covariates, so X can stand in for V. The message is
    // compared in full, including its two trailing newlines, so rewording it in the constructor
    // breaks this test.
    const int flag = cumlogitRef::caughtFlag(
        [&] { PredictorCL P(1, 0, 1, C, theta, prior, X, X); }, &msg);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(msg, "Error in PredictorCL: PredictorCL::PredictorCL(...), C < 1\n\n");
  }
}

TEST(PredictorCL, LogLikelihoodProbabilitiesScoreAndInformationMatchR) {
  const Data d;
  PredictorCL P = d.build();
  // Since -1 is no valid probability, elements that the call leaves unwritten fail the comparison;
  // anyZero starts at -1 for the same reason.
  std::vector<double> prob((d.C + 1) * d.n, -1.0);
  double ll = 0;
  int anyZero = -1;
  P.ll_cumlogit2(&ll, prob.data(), &anyZero, d.offset.data(), d.y.data(), 1, 2, ll_cumlogitFS2);
  EXPECT_NEAR(ll, fromR("clLoglik(theta, X, V, C, y, offset)", 1)[0], 1e-12);
  expectArrayNear(prob.data(), fromR("clProb(clEta(theta, X, V, C) + offset)", 3 * d.n), 1e-12,
                  "prob");
  EXPECT_EQ(anyZero, 0);
  expectEtasAgreeWithTheta(P, d);

  // The function depends on the coefficients alone and finds the data in the R session, which lets
  // numDeriv differentiate it. The tolerances on derivatives are looser than on the log-likelihood
  // because the reference is itself a numerical approximation.
  testR::eval("f <- function(th) clLoglik(th, X, V, C, y, offset)");
  const std::vector<double> grad = fromR("numDeriv::grad(f, theta)", d.nTheta);
  expectArrayNear(P._U.aP(), grad, 1e-7, "U (FS)");

  // Observed information: minus the Hessian, packed lower triangle.
  P.ll_cumlogit2(&ll, prob.data(), &anyZero, d.offset.data(), d.y.data(), 1, 2, ll_cumlogitNR2);
  EXPECT_NEAR(ll, fromR("clLoglik(theta, X, V, C, y, offset)", 1)[0], 1e-12);
  expectArrayNear(P._U.aP(), grad, 1e-7, "U (NR)");
  // lower.tri selects column by column, so the 21 elements run (1,1), (2,1) to (6,1), then (2,2)
  // and so on. Only the information from the NR2 call is compared with the Hessian; for the FS2
  // call the derivative check is on the score.
  expectArrayNear(P._I.aP(),
                  fromR("h <- -numDeriv::hessian(f, theta); h[lower.tri(h, TRUE)]", 21), 1e-6, "I");
}

TEST(PredictorCL, ChangeThetaRecomputesCurrentPredictorsOnly) {
  const Data d;
  PredictorCL P = d.build();
  // The values are copied because aP() points into the live matrix, and a later comparison through
  // the pointer would see any change on both sides.
  const std::vector<double> etaProp(P._etaProp.aP(), P._etaProp.aP() + d.C * d.n);
  const double newTheta[] = {0.2, -1.1, -1.5, 0.4, -0.3, 0.9};
  P.change_Theta(newTheta);
  expectArrayNear(P._Theta.aP(), std::vector<double>(newTheta, newTheta + 6), 0, "Theta");
  expectEtasAgreeWithTheta(P, d);
  expectArrayNear(P._etaProp.aP(), etaProp, 0, "etaProp");
  expectArrayNear(P._ThetaProp.aP(), d.theta, 0, "ThetaProp");
}

// Logit-specific intercepts only: a proposal whose logits cross gives an
// observed middle category probability 0 and is rejected, so no cell is ever
// floored and the log-likelihood has one definition.
TEST(PredictorCL, UpdateKeepsPredictorsProbabilitiesAndLoglikConsistent) {
  const Data d(1);
  PredictorCL P = d.build();
  MatrixRect<double> prob(d.C + 1, d.n), probProp(d.C + 1, d.n);
  MatrixRect<double> offset(d.C, d.n, d.offset.data(), 0);
  MatrixRect<int> y(1, d.n, d.y.data(), 0);
  double ll = 0;
  int anyZero = 0;
  // ll and prob are carried from one update to the next, so they have to describe the starting
  // coefficients before the first update1.
  P.ll_cumlogit2(&ll, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);

  testR::eval("set.seed(77)");
  GetRNGstate();
  int accepted = 0;
  for (int it = 0; it < 40; it++) {
    const std::vector<double> before(P._Theta.aP(), P._Theta.aP() + d.nTheta);
    int accept = -1;
    P.update1(&accept, &ll, &prob, &probProp, &offset, &y);
    ASSERT_TRUE(accept == 0 || accept == 1);
    accepted += accept;
    // A rejected step must leave the coefficients exactly as they were, hence tolerance 0.
    if (!accept) expectArrayNear(P._Theta.aP(), before, 0, "rejected Theta");

    // A copy moved to the same coefficients recomputes everything from scratch.
    PredictorCL ref = P;
    // A mismatch after this would reveal state that an update left behind, such as predictors of a
    // rejected proposal or ones not taken over on acceptance.
    ref.change_Theta(P._Theta.aP());
    for (int k = 0; k < d.C * d.n; k++) {
      ASSERT_NEAR(P._eta.aP()[k], ref._eta.aP()[k], 1e-13);
      ASSERT_NEAR(P._etaV.aP()[k], ref._etaV.aP()[k], 1e-13);
    }
    for (int i = 0; i < d.n; i++) ASSERT_NEAR(P._etaX.aP()[i], ref._etaX.aP()[i], 1e-13);
    std::vector<double> refProb((d.C + 1) * d.n);
    double refLl = 0;
    ref.ll_cumlogit2(&refLl, refProb.data(), &anyZero, offset.aP(), y.aP(), 1, 0, ll_cumlogitFS2);
    // The tolerance grows with the size of the value: a log-likelihood of -9 allows 1e-12 * 10 =
    // 1e-11.
    ASSERT_NEAR(ll, refLl, 1e-12 * (1 + std::fabs(refLl))) << "iteration " << it;
    for (size_t k = 0; k < refProb.size(); k++) ASSERT_NEAR(prob.aP()[k], refProb[k], 1e-13);
  }
  PutRNGstate();
  // If nearly every proposal were rejected, the checks in the loop would pass without exercising
  // the accepting path, so a minimum is required.
  EXPECT_GT(accepted, 10);
  EXPECT_NEAR(ll,
              fromR("clLoglik(" + rvec(P._Theta.aP(), d.nTheta) + ", X, V, C, y, offset)", 1)[0],
              1e-12);
}

// A likelihood that does not depend on the coefficients: the proposal is the
// prior itself and every proposal is accepted, so the chain is an iid sample
// of N(m, diag(P)^{-1}).
TEST(PredictorCL, FlatLikelihoodDrawsFromThePrior) {
  const int n = 3, p = 1, q = 1, C = 1, nTheta = 2, nDraws = 4000;
  // The first coefficient belongs to V and the second to X. The prior means are 1 and -2, and
  // inverse variances 4 and 0.25 mean variances 0.25 and 4.
  const double theta[] = {0, 0}, prior[] = {1, -2, 4, 0.25};
  // Zero designs make the linear predictor 0 for any coefficients, so both categories have
  // probability 0.5 and the log-likelihood stays at 3 * log(0.5), about -2.079.
  const double X[] = {0, 0, 0}, V[] = {0, 0, 0};
  PredictorCL P(p, q, n, C, theta, prior, X, V);
  MatrixRect<double> prob(C + 1, n), probProp(C + 1, n), offset(C, n);
  const int yv[] = {0, 1, 1};
  MatrixRect<int> y(1, n, yv, 0);
  double ll = 0;
  int anyZero = 0;
  P.ll_cumlogit2(&ll, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);
  double sum[2] = {0, 0}, sum2[2] = {0, 0};
  int accepted = 0;
  testR::eval("set.seed(3)");
  GetRNGstate();
  for (int it = 0; it < nDraws; it++) {
    int accept = 0;
    P.update1(&accept, &ll, &prob, &probProp, &offset, &y);
    accepted += accept;
    for (int j = 0; j < nTheta; j++) {
      sum[j] += P._Theta.aP()[j];
      sum2[j] += P._Theta.aP()[j] * P._Theta.aP()[j];
    }
  }
  PutRNGstate();
  EXPECT_EQ(accepted, nDraws);
  EXPECT_NEAR(ll, 3 * std::log(0.5), 1e-12);
  for (int j = 0; j < nTheta; j++) {
    const double var = 1 / prior[2 + j], mean = sum[j] / nDraws;
    const double s2 = (sum2[j] - nDraws * mean * mean) / (nDraws - 1);
    // Both tolerances are four standard errors; for a normal sample that of the variance is var *
    // sqrt(2 / (nDraws - 1)). For component 0 this allows about 0.032 on the mean and 0.022 on the
    // variance.
    EXPECT_NEAR(mean, prior[j], 4 * std::sqrt(var / nDraws)) << "component " << j;
    EXPECT_NEAR(s2, var, 4 * var * std::sqrt(2.0 / (nDraws - 1))) << "component " << j;
  }
}

// Logistic regression with an intercept only and a normal prior: the chain's
// posterior mean and second moment against numerical integration in R, with
// batch-means standard errors.
TEST(PredictorCL, InterceptChainMatchesPosteriorMoments) {
  const int n = 30, nBatch = 40, batch = 150, burnin = 200;
  std::vector<double> V(n, 1.0);
  std::vector<int> yv(n, 0);
  // Indices 0, 3, ..., 24 become 1, giving the nine ones and 21 zeros that the R posterior below
  // uses as exponents.
  for (int i = 0; i < 9; i++) yv[3 * i] = 1;
  const double theta[] = {0.0}, prior[] = {0.5, 0.25};
  PredictorCL P(0, 1, n, 1, theta, prior, nullptr, V.data());
  MatrixRect<double> prob(2, n), probProp(2, n), offset(1, n);
  MatrixRect<int> y(1, n, yv.data(), 0);
  double ll = 0;
  int anyZero = 0;
  P.ll_cumlogit2(&ll, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);

  std::vector<double> m1(nBatch, 0.0), m2(nBatch, 0.0);
  testR::eval("set.seed(13)");
  GetRNGstate();
  for (int it = -burnin; it < nBatch * batch; it++) {
    int accept = 0;
    P.update1(&accept, &ll, &prob, &probProp, &offset, &y);
    // Burn-in steps must be skipped before the division: -1 / 150 truncates to 0 and would leak
    // into the first batch, while -200 / 150 gives the invalid index -1. Kept steps 0 to 5999 fall
    // into batches 0 to 39.
    if (it < 0) continue;
    const double t = P._Theta.aP()[0];
    m1[it / batch] += t / batch;
    m2[it / batch] += t * t / batch;
  }
  PutRNGstate();
  // P(Y > 0) = plogis(theta): 9 observations above category 0, 21 at it.
  testR::eval(
      "post <- function(t) exp(9 * plogis(t, log.p = TRUE) + 21 * plogis(t, lower.tail = FALSE, log.p = TRUE)"
      "  + dnorm(t, 0.5, 2, log = TRUE) + 20);"
      "Z <- integrate(post, -Inf, Inf)$value;"
      "e1 <- integrate(function(t) t * post(t), -Inf, Inf)$value / Z;"
      "e2 <- integrate(function(t) t^2 * post(t), -Inf, Inf)$value / Z");
  // The constant 20 in the exponent cancels in the ratios with Z. It only lifts the integrand,
  // whose log is near -20 at its peak, to a scale that integrate handles well.
  const double e[2] = {fromR("e1", 1)[0], fromR("e2", 1)[0]};
  const std::vector<double>* m[2] = {&m1, &m2};
  for (int k = 0; k < 2; k++) {
    double mean = 0, ss = 0;
    for (double b : *m[k]) mean += b / nBatch;
    for (double b : *m[k]) ss += (b - mean) * (b - mean);
    // Successive draws are correlated, so the standard error comes from the spread of the 40 batch
    // averages, which are much closer to independent than single draws.
    const double se = std::sqrt(ss / (nBatch - 1) / nBatch);
    EXPECT_NEAR(mean, e[k], 4 * se) << "moment " << k + 1;
  }
}

TEST(PredictorCL, PrintsEveryPartAndLimitsObservations) {
  const double theta[] = {0.5, 2}, prior[] = {1, 2, 1, 0.5}, X[] = {1, 2}, V[] = {1, 1};
  // The expected predictors follow from 0.5 + 2 * X: 2.5 for the first observation and 4.5 for the
  // second.
  const PredictorCL P(1, 1, 2, 1, theta, prior, X, V);
  const std::string all =
      "\nObject of class PredictorCL:\n"
      "============================\n"
      "q=1,  C=1,  p=1,  nTheta=2\n"
      "n=2\n"
      "\nTHETA:\n"
      "  0.5      2  \n"
      "\nPRIOR FOR THETA:\n"
      "* PriorMean:     1      2  \n"
      "* PriorInvVar:     1    0.5  \n"
      "* PriorWMean:     1      1  \n"
      "\nLINEAR PREDICTORS:\n"
      "* eta:\n"
      "  2.5    4.5  \n"
      "* etaV:\n"
      "  0.5    0.5  \n"
      "* etaX:     2      4  \n"
      "\nDESIGN MATRICES:\n"
      "* V:\n"
      "    1      1  \n"
      "* X:\n"
      "    1      2  \n"
      "\n";
  // A negative count prints all observations, and a count above n = 2 is cut to n, so both give
  // the same text.
  EXPECT_EQ(printed(P, -1), all);
  EXPECT_EQ(printed(P, 5), all);
  const std::string one = printed(P, 1);
  EXPECT_NE(one.find("* eta:\n  2.5  \n* etaV:\n  0.5  \n* etaX:     2  \n"), std::string::npos)
      << one;
  EXPECT_NE(one.find("* X:\n    1  \n\n"), std::string::npos) << one;
}

TEST(PredictorCL, CopiesAreDeepAndAssignmentReplacesEverything) {
  const Data d;
  const PredictorCL P = d.build();
  PredictorCL Q(P);
  PredictorCL R;
  R = P;
  // Q comes from the copy constructor and R from assignment to a default object. Different
  // addresses with equal contents show that the storage was duplicated rather than shared.
  for (PredictorCL* c : {&Q, &R}) {
    EXPECT_EQ(c->_nTheta, P._nTheta);
    EXPECT_EQ(c->_n, P._n);
    EXPECT_NE(c->_Theta.aP(), P._Theta.aP());
    EXPECT_NE(c->_X.aP(), P._X.aP());
    EXPECT_NE(c->_V.aP(), P._V.aP());
    for (int k = 0; k < P._X.length(); k++) EXPECT_EQ(c->_X.aP()[k], P._X.aP()[k]);
    for (int k = 0; k < P._V.length(); k++) EXPECT_EQ(c->_V.aP()[k], P._V.aP()[k]);
    for (int k = 0; k < d.C * d.n; k++) EXPECT_EQ(c->_eta.aP()[k], P._eta.aP()[k]);
  }
  const double newTheta[] = {0, 0, 0, 0, 0, 0};
  Q.change_Theta(newTheta);
  expectEtasAgreeWithTheta(P, d);
  EXPECT_EQ(P._Theta.aP()[0], d.theta[0]);

  // Assigning an empty object over a filled one must drop the old contents too. The default has C
  // = 1, not 0, in line with the constructor's demand for at least one logit.
  R = PredictorCL();
  EXPECT_EQ(R._nTheta, 0);
  EXPECT_EQ(R._C, 1);
  EXPECT_EQ(R._Theta.length(), 0);
  EXPECT_EQ(R._eta.length(), 0);
  EXPECT_EQ(R._X.length(), 0);
}
