/*
 * Checks the random-effects state and cluster updates of a cumulative logit model against
 * references computed in an embedded R session. Data creates its inputs in R and copies them to
 * C++, so both sides start from the same numbers and later R expressions can refer to them by
 * name. One group of tests compares constructed or recalculated fields with R. Another first calls
 * ll_cumlogit2 to fill the probabilities and the log-likelihood, then passes both through repeated
 * updateRE1 sweeps that must keep them in step with the random effects. The sampling tests seed R
 * and fetch its generator state before drawing, so their statistical tolerances apply to a
 * reproducible stream. The rest cover rejected input, empty models, printing and copying.
 */
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "cumlogitReference.h"
#include "embeddedR.h"
#include "testAsserts.h"
#include "model/RandomCL.h"
#include "model/ll_cumlogit.h"

using cumlogitRef::fromR;
using cumlogitRef::rvec;

namespace {
using testR::expectArrayNear;
using testR::printedWhile;

// Four clusters of sizes 2, 1, 3, 2; per cluster a random intercept for each
// of the two logits and a common random slope (nTheta = 3); normal
// distribution with a full inverse variance matrix. Every cluster has an
// observation in the middle category, so logits that cross give that
// observation probability 0 rather than a floored cell elsewhere.
struct Data {
  // The dimensions are tied together: nTheta = C * q + p = 2 * 1 + 1 = 3, with the slope last, and
  // n is the sum of ni. The R text in the constructor repeats these values, so a change here has
  // to be made there too.
  int N = 4, n = 8, p = 1, q = 1, C = 2, nTheta = 3;
  std::vector<int> ni, y, priorCodes{1, 1};
  // Matrices are stored by column, one column per observation or cluster. A symmetric matrix is
  // packed as its lower triangle by columns, so meanInvVar holds 3 means followed by 6 elements of
  // Q: 2, 0.5, 0.2, 1.5, 0.1, 1.
  std::vector<double> X, V, b, meanInvVar, offset, meanPrior, invVarPrior;

  Data() {
    cumlogitRef::define();
    // The names assigned here outlive the constructor and are read by later fromR calls, so a Data
    // has to exist before a test mentions cl, Q, mu, reEta or clusterLl. The seed makes every Data
    // identical; it also resets R's generator, so a test that draws must set its own seed after
    // building Data.
    testR::eval(
        "set.seed(99); N <- 4; ni <- c(2, 1, 3, 2); n <- sum(ni); p <- 1; q <- 1; C <- 2;"
        "nTheta <- 3; cl <- rep(seq_len(N), ni);"
        "X <- matrix(round(rnorm(n), 3), 1, n); V <- matrix(1, 1, n);"
        "b <- matrix(round(rnorm(nTheta * N, 0, 0.5), 3), nTheta, N);"
        "mu <- c(0.2, -0.1, 0.3);"
        "Q <- matrix(c(2, 0.5, 0.2, 0.5, 1.5, 0.1, 0.2, 0.1, 1), 3);"
        "lt <- function(m) m[lower.tri(m, TRUE)];"
        "offset <- rbind(1.5 + round(rnorm(n, 0, 0.3), 3), -1.5 + round(rnorm(n, 0, 0.3), 3));"
        "y <- c(1, 0, 1, 2, 1, 0, 1, 2);"
        "meanPrior <- c(0, 0.5, -0.5, 1, 2, 4);"
        "invVarPrior <- c(5, lt(diag(3) * 0.5));"
        // Random-effect linear predictors of every observation, and the
        // log-likelihood of one cluster as a function of its random effect.
        "reEta <- function(b) sapply(1:n, function(i)"
        "  clEta(b[, cl[i]], X[, i, drop = FALSE], V[, i, drop = FALSE], C));"
        "clusterLl <- function(k, bk) { i <- which(cl == k);"
        "  clLoglik(bk, X[, i, drop = FALSE], V[, i, drop = FALSE], C, y[i], offset[, i, drop = FALSE]) }");
    ni = cumlogitRef::intsFromR("ni", N);
    y = cumlogitRef::intsFromR("y", n);
    X = fromR("X", n);
    V = fromR("V", n);
    b = fromR("b", nTheta * N);
    meanInvVar = fromR("c(mu, lt(Q))", nTheta + 6);
    offset = fromR("offset", C * n);
    // Under mean code 1 the first nTheta values are prior means and the next nTheta are prior
    // inverse variances, not variances.
    meanPrior = fromR("meanPrior", 2 * nTheta);
    // Under inverse variance code 1 this is the degrees of freedom, 5, followed by the packed
    // inverse scale matrix, 1 + 6 = 7 values.
    invVarPrior = fromR("invVarPrior", 7);
  }
  RandomCL build(int REdist = RandomCL::Normal) const {
    return RandomCL(
        {p, q, C, X.data(), V.data()}, {N, ni.data(), b.data(), meanInvVar.data(), REdist},
        NormalRE::Prior{priorCodes[0], priorCodes[1], meanPrior.data(), invVarPrior.data()});
  }
};

std::vector<double> values(const double* a, int n) { return std::vector<double>(a, a + n); }

// Recomputes the predictors in R from the random effects R holds now, not from those it was built
// with, so it also serves after updates. It relies on X, V, cl and reEta from the latest Data in
// the R session.
void expectEtasAgreeWithTheta(const RandomCL& R, const Data& d) {
  const std::string b = "matrix(" + rvec(R._Theta.aP(), d.nTheta * d.N) + ", nTheta)";
  expectArrayNear(R._eta.aP(), fromR("reEta(" + b + ")", d.C * d.n), 1e-13, "eta");
  // Indexing by cbind(3, 1:N) zeroes row 3, the common slope, in every cluster. What is left of
  // the predictor is the part that comes from V.
  expectArrayNear(R._etaV.aP(), fromR("reEta(replace(" + b + ", cbind(3, 1:N), 0))", d.C * d.n),
                  1e-13, "etaV");
  // The slope is shared by both logits, so etaX needs one value per observation where eta and etaV
  // need C of them.
  expectArrayNear(R._etaX.aP(), fromR("X * " + b + "[3, cl]", d.n), 1e-13, "etaX");
}

std::string printed(const RandomCL& R, int nobs) {
  return printedWhile([&] { R.print(nobs); });
}

}  // namespace

// Values that are merely copied in are compared with tolerance 0; those that pass through a
// factorisation, a product or a sum get room for rounding.
TEST(RandomCL, BuildSlicesClustersAndFormsMoments) {
  const Data d;
  const RandomCL R = d.build();
  EXPECT_EQ(R._nTheta, 3);
  EXPECT_EQ(R._N, 4);
  EXPECT_EQ(R._n, 8);
  // The largest cluster size fixes the width of the proposal predictors, which hold one cluster at
  // a time.
  EXPECT_EQ(R._maxni, 3);
  EXPECT_EQ(R._C, 2);
  EXPECT_EQ(R._REdist, RandomCL::Normal);
  for (int k = 0; k < d.N; k++) EXPECT_EQ(R._ni.aP()[k], d.ni[k]);
  ASSERT_EQ(R._Theta.nrow(), 3);
  ASSERT_EQ(R._Theta.ncol(), 4);
  expectArrayNear(R._Theta.aP(), d.b, 0, "Theta");
  expectArrayNear(R._REMean.aP(), fromR("mu", 3), 0, "REMean");
  expectArrayNear(R._REInvVar.aP(), fromR("lt(Q)", 6), 0, "REInvVar");
  // R's chol returns the upper factor, hence the transpose before packing: the class keeps the
  // lower factor L with L L' = Q.
  expectArrayNear(R._REInvVarL.aP(), fromR("lt(t(chol(Q)))", 6), 1e-14, "REInvVarL");
  expectArrayNear(R._REVar.aP(), fromR("lt(solve(Q))", 6), 1e-13, "REVar");
  // This is the inverse variance times the mean. By hand, the first element is 2 * 0.2 + 0.5 *
  // (-0.1) + 0.2 * 0.3 = 0.41, and the other two are -0.02 and 0.33.
  expectArrayNear(R._REWMean.aP(), fromR("Q %*% mu", 3), 1e-14, "REWMean");
  expectArrayNear(R._ThetaBar.aP(), fromR("rowMeans(b)", 3), 1e-14, "ThetaBar");
  expectArrayNear(R._ThetaCentred.aP(), fromR("b - mu", 12), 1e-14, "ThetaCentred");
  // After construction _I holds the sums of squares and products of the centred random effects.
  // ll_cumlogit2 reuses the same field for a cluster's information matrix, so this content is gone
  // once a likelihood has been evaluated with derivatives.
  expectArrayNear(R._I.aP(), fromR("lt(tcrossprod(b - mu))", 6), 1e-14, "I");

  // Current predictors span all 8 observations, while their proposal counterparts span only
  // max(ni) = 3. The work arrays are single rows whose lengths are pinned here, so changing a
  // buffer size in the class means revisiting this table.
  struct { const MatrixRect<double>& m; int nrow, ncol; } shapes[] = {
      {R._ThetaProp, 1, 3}, {R._ThetaWork, 1, 3}, {R._U, 1, 3},      {R._etaX, 1, 8},
      {R._etaV, 2, 8},      {R._eta, 2, 8},       {R._etaXProp, 1, 3}, {R._etaVProp, 2, 3},
      {R._etaProp, 2, 3},   {R._X, 1, 8},         {R._V, 1, 8},      {R._work, 1, 10},
      {R._work2, 1, 18},    {R._work3, 1, 12}};
  for (const auto& s : shapes) {
    EXPECT_EQ(s.m.nrow(), s.nrow);
    EXPECT_EQ(s.m.ncol(), s.ncol);
  }
  // Proposal buffers have to start at zero, so a freshly built object has a defined state before
  // the first update.
  for (const MatrixRect<double>* m : {&R._etaXProp, &R._etaVProp, &R._etaProp, &R._ThetaProp})
    for (int k = 0; k < m->length(); k++) EXPECT_EQ(m->aP()[k], 0.0);
  expectEtasAgreeWithTheta(R, d);
}

// Each row pairs a mean code with an inverse variance code and lists what the prior fields must
// then contain. Fields that a code does not use must be zero rather than left over, even though
// the prior arrays are supplied in every row.
TEST(RandomCL, PriorCodesFillTheirFields) {
  Data d;
  // The same argument is read differently by code. Under code 2 it holds upper limits, stored as
  // their inverse squares: 2, 4, 5 become 1/4, 1/16, 1/25. Under code 3 the first three values go
  // to the degrees of freedom and the last three to the inverse scales.
  const double limits[] = {2, 4, 5}, gamma[] = {1, 2, 3, 4, 5, 6};
  struct Case {
    int meanCode, invVarCode;
    const double* invVarPrior;
    std::vector<double> priorMean, priorInvVar, df, invScale;
    // True for codes 2 and 3, where the components have independent priors and the inverse
    // variance matrix must be diagonal.
    bool diagonal;
  } cases[] = {
      {0, 0, d.invVarPrior.data(), {0, 0, 0}, {0, 0, 0}, {0}, {0, 0, 0, 0, 0, 0}, false},
      {1, 1, d.invVarPrior.data(), {0, 0.5, -0.5}, {1, 2, 4}, {5}, {0.5, 0, 0, 0.5, 0, 0.5}, false},
      {1, 2, limits, {0, 0.5, -0.5}, {1, 2, 4}, {0}, {0.25, 0.0625, 0.04, 0, 0, 0}, true},
      {0, 3, gamma, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}, {4, 5, 6, 0, 0, 0}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "codes " << c.meanCode << ", " << c.invVarCode);
    const int codes[] = {c.meanCode, c.invVarCode};
    const RandomCL R({d.p, d.q, d.C, d.X.data(), d.V.data()},
                     {d.N, d.ni.data(), d.b.data(), d.meanInvVar.data(), 1},
                     NormalRE::Prior{codes[0], codes[1], d.meanPrior.data(), c.invVarPrior});
    EXPECT_EQ(R._prior_for_REMean, c.meanCode);
    EXPECT_EQ(R._prior_for_REInvVar, c.invVarCode);
    expectArrayNear(R._REMeanPriorMean.aP(), c.priorMean, 0, "REMeanPriorMean");
    expectArrayNear(R._REMeanPriorInvVar.aP(), c.priorInvVar, 0, "REMeanPriorInvVar");
    std::vector<double> wmean(3);
    for (int j = 0; j < 3; j++) wmean[j] = c.priorMean[j] * c.priorInvVar[j];
    expectArrayNear(R._REMeanPriorWMean.aP(), wmean, 0, "REMeanPriorWMean");
    // The length depends on the code: code 3 keeps one value per component, the other codes a
    // single one. It is asserted before the values, because the comparison below reads as many
    // elements as expected.
    ASSERT_EQ(R._REInvVarPriorDF.length(), int(c.df.size()));
    expectArrayNear(R._REInvVarPriorDF.aP(), c.df, 0, "REInvVarPriorDF");
    // The packed field keeps its full size of 6 even when a diagonal prior fills just the first
    // three places.
    ASSERT_EQ(R._REInvVarPriorInvScale.nrow(), 3);
    expectArrayNear(R._REInvVarPriorInvScale.aP(), c.invScale, 1e-16, "REInvVarPriorInvScale");
    // Independent priors on the components: the supplied matrix loses its
    // off-diagonal elements, and its factor and inverse follow.
    const std::string Q = c.diagonal ? "diag(diag(Q))" : "Q";
    expectArrayNear(R._REInvVar.aP(), fromR("lt(" + Q + ")", 6), 0, "REInvVar");
    expectArrayNear(R._REInvVarL.aP(), fromR("lt(t(chol(" + Q + ")))", 6), 1e-14, "REInvVarL");
    expectArrayNear(R._REVar.aP(), fromR("lt(solve(" + Q + "))", 6), 1e-13, "REVar");
  }

  // The two-component case: upper limits (2, 4).
  const double V[] = {1, 1, 1}, theta[] = {0, 0}, meanInvVar[] = {0, 0, 1, 0.3, 1};
  // With p = 0, q = 1 and C = 2 there are two random effects, so a packed matrix has three
  // elements. The supplied off-diagonal 0.3 must disappear, and the third value of limits must not
  // be read into the unused last place.
  const int ni[] = {3}, codes[] = {0, 2};
  const RandomCL R({0, 1, 2, nullptr, V}, {1, ni, theta, meanInvVar, 1},
                   NormalRE::Prior{codes[0], codes[1], nullptr, limits});
  expectArrayNear(R._REInvVarPriorInvScale.aP(), {0.25, 0.0625, 0}, 0, "upper limits (2, 4)");
  expectArrayNear(R._REInvVar.aP(), {1, 0, 1}, 0, "diagonal REInvVar");
}

// Each row spoils one argument and leaves the others valid, so the message identifies the check
// that fired. The rows on either side of a valid range also fix its ends: 0 to 1 for the mean code
// and 0 to 3 for the inverse variance code.
TEST(RandomCL, RejectsBadInputWithItsMessage) {
  const Data d;
  const std::string prefix = "Error in RandomCL: RandomCL::RandomCL(...), ";
  // Both vectors still add up to 8 observations, so a check on the total alone would not notice
  // them.
  const int niZero[] = {2, 0, 3, 3}, niNegative[] = {2, 1, -1, 6};
  struct Case {
    const int* ni;
    int C, REdist, meanCode, invVarCode;
    const char* message;
  } cases[] = {
      {niZero, 2, 1, 1, 1, "N > 0 & any ni <= 0"},
      {niNegative, 2, 1, 1, 1, "N > 0 & any ni <= 0"},
      {d.ni.data(), 0, 1, 1, 1, "C < 1"},
      {d.ni.data(), -2, 1, 1, 1, "C < 1"},
      {d.ni.data(), 2, 3, 1, 1, "incorrect REdist argument"},
      {d.ni.data(), 2, -1, 1, 1, "incorrect REdist argument"},
      {d.ni.data(), 2, 1, 2, 1, "incorrect mean_ivarPrior argument"},
      {d.ni.data(), 2, 1, -1, 1, "incorrect mean_ivarPrior argument"},
      {d.ni.data(), 2, 1, 1, 4, "incorrect mean_ivarPrior argument"},
      {d.ni.data(), 2, 1, 0, -1, "incorrect mean_ivarPrior argument"}};
  for (const Case& c : cases) {
    const int codes[] = {c.meanCode, c.invVarCode};
    std::string msg;
    // The object is built inside the callback, so an error raised by the constructor ends up in
    // flag and msg instead of ending the test.
    const int flag = cumlogitRef::caughtFlag(
        [&] {
          RandomCL R({d.p, d.q, c.C, d.X.data(), d.V.data()},
                     {d.N, c.ni, d.b.data(), d.meanInvVar.data(), c.REdist},
                     NormalRE::Prior{codes[0], codes[1], d.meanPrior.data(), d.invVarPrior.data()});
        },
        &msg);
    EXPECT_EQ(flag, 1) << c.message;
    EXPECT_EQ(msg, prefix + c.message + "\n\n");
  }
}

// The matrix of ones has determinant 1 * 1 - 1 * 1 = 0 and rank 1. The constructor reports this
// but goes on, and it keeps the matrix as supplied, so callers cannot take a constructed object as
// proof of full rank.
TEST(RandomCL, RankDeficientInverseVarianceIsWarnedAboutAndKept) {
  const double V[] = {1, 1}, theta[] = {0.1, -0.1}, meanInvVar[] = {0, 0, 1, 1, 1};
  const int ni[] = {2}, codes[] = {0, 0};
  // Declared outside the callback so that the object remains available after its printed output
  // has been captured.
  RandomCL R;
  const std::string out = printedWhile([&] {
    R = RandomCL({0, 1, 2, nullptr, V}, {1, ni, theta, meanInvVar, 1},
                 NormalRE::Prior{codes[0], codes[1], nullptr, nullptr});
  });
  EXPECT_EQ(out,
            "WARNING: RandomCL: RandomCL::RandomCL(...), supplied _REInvVar is not of full rank\n"
            "_REInvVar:\n"
            "    1      1  \n"
            "    1      1  \n");
  expectArrayNear(R._REInvVar.aP(), {1, 1, 1}, 0, "REInvVar");
  // The return value is the rank found while factorising: less than 2 here, and 3 for a regular
  // matrix of order 3.
  EXPECT_LT(R.invert_REInvVar(), 2);
}

TEST(RandomCL, LogLikelihoodSumsClustersAndMatchesR) {
  const Data d;
  RandomCL R = d.build();
  // Starting from -1, which no probability can equal, makes a cell that was not written show up.
  // The flag below starts at -1 for the same reason.
  std::vector<double> prob((d.C + 1) * d.n, -1.0);
  double ll = 0;
  int anyZero = -1;
  R.ll_cumlogit2(&ll, prob.data(), &anyZero, d.offset.data(), d.y.data(), 1, 2, ll_cumlogitFS2);
  EXPECT_NEAR(ll, fromR("clLoglik0 <- sum(sapply(1:N, function(k) clusterLl(k, b[, k])))", 1)[0],
              1e-12);
  expectArrayNear(prob.data(), fromR("clProb(reEta(b) + offset)", 3 * d.n), 1e-12, "prob");
  EXPECT_EQ(anyZero, 0);
  expectEtasAgreeWithTheta(R, d);

  // _U and _I are those of the last cluster.
  testR::eval("f <- function(bk) clusterLl(N, bk)");
  // Derivatives are taken for the last cluster because clusters are processed in order and share
  // _U and _I. The looser tolerances from here on allow for the error of numerical
  // differentiation.
  const std::vector<double> grad = fromR("numDeriv::grad(f, b[, N])", 3);
  expectArrayNear(R._U.aP(), grad, 1e-7, "U (FS)");
  // The score is the same under Fisher scoring and Newton-Raphson, but the information is not:
  // only the observed information equals minus the Hessian, so _I is compared after this call and
  // not after the earlier one.
  R.ll_cumlogit2(&ll, prob.data(), &anyZero, d.offset.data(), d.y.data(), 1, 2, ll_cumlogitNR2);
  expectArrayNear(R._U.aP(), grad, 1e-7, "U (NR)");
  expectArrayNear(R._I.aP(), fromR("lt(-numDeriv::hessian(f, b[, N]))", 6), 1e-6, "I (NR)");

  // The single observation of cluster 1 (y = 1) pushed to the top category:
  // the sum is minus infinity, later clusters are still evaluated.
  std::vector<double> offset = d.offset;
  // Cluster 0 takes observations 0 and 1, so cluster 1 is observation 2, and its C = 2 offsets sit
  // at 2 * 2 and 2 * 2 + 1. At 200 both cumulative probabilities round to 1, and their difference,
  // the probability of category 1, is exactly 0.
  offset[2 * 2] = offset[2 * 2 + 1] = 200;
  R.ll_cumlogit2(&ll, prob.data(), &anyZero, offset.data(), d.y.data(), 1, 2, ll_cumlogitFS2);
  EXPECT_EQ(ll, R_NegInf);
  EXPECT_EQ(anyZero, 1);
  // R still has the original offsets, so this reference holds for the clusters that were not
  // altered. The loop starts at 3 categories * 3 observations = 9, the first cell of cluster 2.
  const std::vector<double> ref = fromR("clProb(reEta(b) + offset)", 3 * d.n);
  for (int k = 3 * 3; k < 3 * d.n; k++) EXPECT_NEAR(prob[k], ref[k], 1e-12) << k;
}

TEST(RandomCL, UpdateWritesOneFlagPerClusterAndKeepsStateConsistent) {
  const Data d;
  RandomCL R = d.build();
  MatrixRect<double> prob(d.C + 1, d.n), probProp(d.C + 1, d.n);
  MatrixRect<double> offset(d.C, d.n, d.offset.data(), 0);
  MatrixRect<int> y(1, d.n, d.y.data(), 0);
  double ll = 0;
  int anyZero = 0;
  R.ll_cumlogit2(&ll, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);

  // Counts acceptances over all 30 sweeps; more than 5 for each cluster shows that every one of
  // them really moves and none is skipped.
  std::vector<int> acceptedPerCluster(d.N, 0);
  testR::eval("set.seed(31)");
  // Copies R's seed into the C-level generator, so it has to follow set.seed. PutRNGstate after
  // the loop hands the advanced state back.
  GetRNGstate();
  for (int it = 0; it < 30; it++) {
    const std::vector<double> before = values(R._Theta.aP(), d.nTheta * d.N);
    // One element more than there are clusters. The first four must change from -1 to 0 or 1, and
    // the last must keep -7, which exposes a write past the end.
    int accept[5] = {-1, -1, -1, -1, -7};
    R.updateRE1(accept, &ll, {&prob, &probProp, &offset, &y});
    ASSERT_EQ(accept[4], -7) << "flag written beyond the N clusters";
    for (int k = 0; k < d.N; k++) {
      ASSERT_TRUE(accept[k] == 0 || accept[k] == 1);
      acceptedPerCluster[k] += accept[k];
      // A rejected cluster must keep its old values bit for bit, hence exact equality. A proposal
      // written to _Theta too early would fail here.
      if (!accept[k]) {
        for (int j = 0; j < d.nTheta; j++)
          ASSERT_EQ(R._Theta.a(j, k), before[k * d.nTheta + j]) << "rejected cluster " << k;
      }
    }
    // A copy evaluated from scratch at the new random effects.
    RandomCL ref = R;
    std::vector<double> refProb((d.C + 1) * d.n);
    double refLl = 0;
    // The evaluation works on a copy because it rewrites predictors and would hide a stale one in
    // R. The derivative argument is 0, as just the log-likelihood, probabilities and predictors
    // are compared.
    ref.ll_cumlogit2(&refLl, refProb.data(), &anyZero, offset.aP(), y.aP(), 1, 0, ll_cumlogitFS2);
    // ll is carried from sweep to sweep, so a wrong contribution from one cluster would persist.
    // The tolerance grows with the size of the value to allow for rounding.
    ASSERT_NEAR(ll, refLl, 1e-12 * (1 + std::fabs(refLl))) << "iteration " << it;
    for (size_t k = 0; k < refProb.size(); k++) ASSERT_NEAR(prob.aP()[k], refProb[k], 1e-13);
    for (int k = 0; k < d.C * d.n; k++) {
      ASSERT_NEAR(R._eta.aP()[k], ref._eta.aP()[k], 1e-13);
      ASSERT_NEAR(R._etaV.aP()[k], ref._etaV.aP()[k], 1e-13);
    }
    for (int i = 0; i < d.n; i++) ASSERT_NEAR(R._etaX.aP()[i], ref._etaX.aP()[i], 1e-13);
  }
  PutRNGstate();
  // Cluster 1 has a single observation and is updated like the others.
  for (int k = 0; k < d.N; k++) EXPECT_GT(acceptedPerCluster[k], 5) << "cluster " << k;
  expectEtasAgreeWithTheta(R, d);
  const std::string b = "matrix(" + rvec(R._Theta.aP(), d.nTheta * d.N) + ", nTheta)";
  EXPECT_NEAR(ll, fromR("bb <- " + b + "; sum(sapply(1:N, function(k) clusterLl(k, bb[, k])))", 1)[0],
              1e-12);
}

// Covariates all zero: the likelihood does not depend on the random effects,
// every proposal is the full prior N(mu, Q^{-1}) itself and is accepted, so the
// clusters' draws are an iid sample of it.
TEST(RandomCL, FlatLikelihoodDrawsFromTheFullPrior) {
  // One observation per cluster and q = 1 with C = 2 logits, so each cluster carries two random
  // intercepts and n equals N.
  const int N = 5, nIter = 1000, C = 2, nTheta = 2, n = N;
  const double mu[] = {0.5, -1}, Q[] = {2, 0.8, 1};  // packed
  std::vector<double> theta(nTheta * N, 0.0), V(n, 0.0), meanInvVar = {mu[0], mu[1], Q[0], Q[1], Q[2]};
  std::vector<int> ni(N, 1), yv(n, 1);
  const int codes[] = {0, 0};
  RandomCL R({0, 1, C, nullptr, V.data()}, {N, ni.data(), theta.data(), meanInvVar.data(), 1},
             NormalRE::Prior{codes[0], codes[1], nullptr, nullptr});
  MatrixRect<double> prob(C + 1, n), probProp(C + 1, n), offset(C, n);
  for (int i = 0; i < n; i++) {
    // Offsets 1 and -1 give the middle category the probability 0.731 - 0.269 = 0.462. With all y
    // equal to 1 the log-likelihood is 5 * log(0.462), about -3.86, whatever the random effects
    // are.
    offset.a(0, i) = 1;
    offset.a(1, i) = -1;
  }
  MatrixRect<int> y(1, n, yv.data(), 0);
  double ll = 0;
  int anyZero = 0;
  R.ll_cumlogit2(&ll, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);
  const double ll0 = ll;

  double s[2] = {0, 0}, ss[3] = {0, 0, 0};
  int accepted = 0;
  testR::eval("set.seed(8)");
  GetRNGstate();
  for (int it = 0; it < nIter; it++) {
    // Acceptance must be certain here. A single rejection would repeat a draw, and the standard
    // errors below, which assume independent draws, would no longer apply.
    std::vector<int> accept(N);
    R.updateRE1(accept.data(), &ll, {&prob, &probProp, &offset, &y});
    for (int k = 0; k < N; k++) {
      accepted += accept[k];
      const double b0 = R._Theta.a(0, k) - mu[0], b1 = R._Theta.a(1, k) - mu[1];
      s[0] += b0;
      s[1] += b1;
      // Sums of products about the known mean, in packed order (0,0), (1,0), (1,1), to match S
      // below.
      ss[0] += b0 * b0;
      ss[1] += b1 * b0;
      ss[2] += b1 * b1;
    }
  }
  PutRNGstate();
  const int m = nIter * N;
  EXPECT_EQ(accepted, m);
  EXPECT_NEAR(ll, ll0, 1e-12);
  // Sigma = Q^{-1}; moments about the known mean.
  const double det = Q[0] * Q[2] - Q[1] * Q[1];
  // Inverse of a 2 x 2 matrix: det = 2 * 1 - 0.8 * 0.8 = 1.36, so S is about (0.735, -0.588,
  // 1.471).
  const double S[3] = {Q[2] / det, -Q[1] / det, Q[0] / det};
  // Four standard errors of a mean of 5000 draws; for the first component 4 * sqrt(0.735 / 5000),
  // about 0.049.
  EXPECT_NEAR(s[0] / m, 0, 4 * std::sqrt(S[0] / m));
  EXPECT_NEAR(s[1] / m, 0, 4 * std::sqrt(S[2] / m));
  // For normal draws with known mean, the average product of components i and j has variance (Sii
  // * Sjj + Sij^2) / m, which becomes 2 * Sii^2 / m on the diagonal.
  const double se[3] = {std::sqrt(2 * S[0] * S[0] / m), std::sqrt((S[0] * S[2] + S[1] * S[1]) / m),
                        std::sqrt(2 * S[2] * S[2] / m)};
  for (int k = 0; k < 3; k++) EXPECT_NEAR(ss[k] / m, S[k], 4 * se[k]) << "covariance " << k;
}

// Two clusters with their own data and offsets, a random intercept of a
// logistic model each: the chains' posterior means against numerical
// integration in R, with batch-means standard errors.
TEST(RandomCL, ClusterChainsMatchTheirPosteriorMeans) {
  // 40 batches of 150 sweeps make 6000 kept draws per cluster, after 200 discarded ones.
  const int N = 2, nBatch = 40, batch = 150, burnin = 200;
  // post2 is the unnormalised posterior of one intercept. The constant 15 in the exponent only
  // lifts very small values into a comfortable range for integrate; it cancels in the ratio that
  // gives the mean.
  testR::eval(
      "set.seed(17); ni2 <- c(12, 20); n2 <- sum(ni2); cl2 <- rep(1:2, ni2);"
      "off2 <- round(rnorm(n2, c(-0.5, 0.4)[cl2], 0.5), 3);"
      "y2 <- rbinom(n2, 1, plogis(off2 + c(1, -1)[cl2]));"
      "post2 <- function(t, k) { i <- cl2 == k; sapply(t, function(tt)"
      "  exp(sum(dbinom(y2[i], 1, plogis(tt + off2[i]), log = TRUE)) + dnorm(tt, 0.3, sqrt(2), log = TRUE) + 15)) };"
      "pm2 <- sapply(1:2, function(k) integrate(function(t) t * post2(t, k), -Inf, Inf)$value /"
      "  integrate(function(t) post2(t, k), -Inf, Inf)$value)");
  const std::vector<int> ni = cumlogitRef::intsFromR("ni2", N);
  const int n = ni[0] + ni[1];
  const std::vector<double> off = fromR("off2", n), pm = fromR("pm2", N);
  const std::vector<int> yv = cumlogitRef::intsFromR("y2", n);
  std::vector<double> V(n, 1.0);
  // Mean 0.3 and inverse variance 0.5, the same prior as the dnorm(tt, 0.3, sqrt(2)) in the R
  // reference, since 1 / 0.5 = 2.
  const double theta[] = {0, 0}, meanInvVar[] = {0.3, 0.5};
  const int codes[] = {0, 0};
  RandomCL R({0, 1, 1, nullptr, V.data()}, {N, ni.data(), theta, meanInvVar, 1},
             NormalRE::Prior{codes[0], codes[1], nullptr, nullptr});
  MatrixRect<double> prob(2, n), probProp(2, n), offset(1, n, off.data(), 0);
  MatrixRect<int> y(1, n, yv.data(), 0);
  double ll = 0;
  int anyZero = 0;
  R.ll_cumlogit2(&ll, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);

  std::vector<double> means(N * nBatch, 0.0);
  testR::eval("set.seed(19)");
  GetRNGstate();
  for (int it = -burnin; it < nBatch * batch; it++) {
    int accept[N];
    R.updateRE1(accept, &ll, {&prob, &probProp, &offset, &y});
    // Burn-in has negative iteration numbers and must be skipped before the batch index is formed:
    // integer division would map -1 / 150 to batch 0 and -200 / 150 to batch -1.
    if (it < 0) continue;
    for (int k = 0; k < N; k++) means[k * nBatch + it / batch] += R._Theta.a(0, k) / batch;
  }
  PutRNGstate();
  for (int k = 0; k < N; k++) {
    double mean = 0, ss = 0;
    for (int j = 0; j < nBatch; j++) mean += means[k * nBatch + j] / nBatch;
    // Successive draws are correlated, so their plain variance would understate the error. The
    // spread of the batch means includes that correlation; their variance divided by nBatch is the
    // squared standard error.
    for (int j = 0; j < nBatch; j++) ss += std::pow(means[k * nBatch + j] - mean, 2);
    EXPECT_NEAR(mean, pm[k], 4 * std::sqrt(ss / (nBatch - 1) / nBatch)) << "cluster " << k;
  }
}

// With p = q = 0 none of the remaining arguments may matter: the codes 9 would otherwise be
// rejected, the random effects and moments are null, and the X that is supplied must not be
// stored.
TEST(RandomCL, WithoutRandomEffectsOnlyAZeroPredictorExists) {
  const int ni[] = {2, 1, 3}, codes[] = {9, 9};
  const double X[] = {1, 2, 3, 4, 5, 6};
  RandomCL R({0, 0, 2, X, X}, {3, ni, nullptr, nullptr, RandomCL::Normal},
             NormalRE::Prior{codes[0], codes[1], nullptr, nullptr});
  EXPECT_EQ(R._nTheta, 0);
  EXPECT_EQ(R._n, 6);
  // eta keeps its full 2 x 6 shape and is filled with zeros, so code that adds it to an offset
  // needs no special case. The other matrices are empty.
  ASSERT_EQ(R._eta.nrow(), 2);
  ASSERT_EQ(R._eta.ncol(), 6);
  for (int k = 0; k < 12; k++) EXPECT_EQ(R._eta.aP()[k], 0.0);
  for (const MatrixRect<double>* m : {&R._Theta, &R._etaX, &R._etaV, &R._etaProp, &R._X, &R._REMean})
    EXPECT_EQ(m->length(), 0);

  MatrixRect<double> prob(3, 6), probProp(3, 6), offset(2, 6);
  MatrixRect<int> y(1, 6);
  // The sentinels show that an update without random effects leaves both the flag and the
  // log-likelihood alone.
  int accept = -7;
  double ll = -2.5;
  R.updateRE1(&accept, &ll, {&prob, &probProp, &offset, &y});
  EXPECT_EQ(accept, -7);
  EXPECT_EQ(ll, -2.5);
  R.invert_REInvVarFromL();
  // An empty matrix has rank 0; the call must cope with it rather than report a failure.
  EXPECT_EQ(R.invert_REInvVar(), 0);

  // Random effects but no clusters: the moments exist, nothing per cluster.
  const double meanInvVar[] = {0.5, 2};
  const int codes0[] = {0, 0};
  // Here nTheta = 1 * 1 = 1 although N = 0, so the null cluster sizes, design and random effects
  // are acceptable while meanInvVar is still needed. Its inverse variance 2 gives the variance 0.5
  // checked below.
  const RandomCL E({0, 1, 1, nullptr, nullptr}, {0, nullptr, nullptr, meanInvVar, RandomCL::Normal},
                   NormalRE::Prior{codes0[0], codes0[1], nullptr, nullptr});
  EXPECT_EQ(E._nTheta, 1);
  EXPECT_EQ(E._n, 0);
  EXPECT_EQ(E._maxni, 0);
  EXPECT_EQ(E._Theta.length(), 0);
  EXPECT_EQ(E._eta.length(), 0);
  EXPECT_DOUBLE_EQ(E._REVar.aP()[0], 0.5);
  EXPECT_EQ(E._X.length(), 0);
}

TEST(RandomCL, InvertsTheInverseVarianceFreshOrFromItsFactor) {
  const Data d;
  RandomCL R = d.build();
  testR::eval("Q2 <- matrix(c(3, -0.4, 0.6, -0.4, 1, 0.2, 0.6, 0.2, 2.5), 3)");
  const std::vector<double> Q2 = fromR("lt(Q2)", 6), inv = fromR("lt(solve(Q2))", 6);
  // Writing to the field does not refresh what is derived from it. A caller that changes _REInvVar
  // has to call invert_REInvVar before reading _REVar.
  std::copy(Q2.begin(), Q2.end(), R._REInvVar.aP());
  EXPECT_EQ(R.invert_REInvVar(), 3);
  expectArrayNear(R._REVar.aP(), inv, 1e-13, "REVar (fresh)");

  const std::vector<double> L = fromR("lt(t(chol(Q2)))", 6);
  std::copy(L.begin(), L.end(), R._REInvVarL.aP());
  // _REVar is already correct from the first half, so one element is spoiled to show that the
  // second route really recomputes it.
  R._REVar.aP()[0] = 99;
  R.invert_REInvVarFromL();
  expectArrayNear(R._REVar.aP(), inv, 1e-13, "REVar (from L)");
}

TEST(RandomCL, PrintsEveryPartAndLimitsColumns) {
  const double theta[] = {0.5, -1}, meanInvVar[] = {0, 4}, V[] = {1, 2};
  const int ni[] = {1, 1}, codes[] = {0, 0};
  // The expected text can be worked out by hand: the factor of 4 is 2, and eta is theta * V, so
  // 0.5 * 1 = 0.5 and -1 * 2 = -2. With p = 0, X prints as a bare heading.
  const RandomCL R({0, 1, 1, nullptr, V}, {2, ni, theta, meanInvVar, RandomCL::Normal},
                   NormalRE::Prior{codes[0], codes[1], nullptr, nullptr});
  const std::string all =
      "\nObject of class RandomCL:\n"
      "=========================\n"
      "q=1,  C=1,  p=0,  nTheta=1\n"
      "N=2,  n=2,  max(ni)=1\n"
      "ni:     1      1  \n"
      "RE distribution: Normal\n"
      "\nTHETA:\n"
      "  0.5     -1  \n"
      "\nMOMENTS OF THETA:\n"
      "* REMean:     0  \n"
      "* REInvVar:\n"
      "    4  \n"
      "* REInvVarL:\n"
      "    2  \n"
      "\nPRIOR FOR MEANS:\n"
      "* REMeanPriorMean:     0  \n"
      "* REMeanPriorInvVar:     0  \n"
      "* REMeanPriorWMean:     0  \n"
      "\nPRIOR FOR INVERSE VARIANCE MATRIX:\n"
      "* REInvVarPriorDF:\n"
      "    0  \n"
      "* REInvVarPriorInvScale:\n"
      "    0  \n"
      "\nLINEAR PREDICTORS:\n"
      "* eta:\n"
      "  0.5     -2  \n"
      "* etaV:\n"
      "  0.5     -2  \n"
      "* etaX:     0      0  \n"
      "\nDESIGN MATRICES:\n"
      "* V:\n"
      "    1      2  \n"
      "* X:\n"
      "\n";
  EXPECT_EQ(printed(R, -1), all);
  // A limit beyond the number of columns must be cut down to it, so 7 prints the same as -1, which
  // stands for all columns.
  EXPECT_EQ(printed(R, 7), all);
  const std::string one = printed(R, 1);
  EXPECT_NE(one.find("ni:     1  \n"), std::string::npos) << one;
  EXPECT_NE(one.find("\nTHETA:\n  0.5  \n"), std::string::npos) << one;

  // Kept in the same order as dists; the two arrays are read with one index.
  const std::string names[] = {"None", "G-spline"};
  const int dists[] = {RandomCL::None, RandomCL::Gspline};
  for (int k = 0; k < 2; k++) {
    const RandomCL S({0, 1, 1, nullptr, V}, {2, ni, theta, meanInvVar, dists[k]},
                     NormalRE::Prior{codes[0], codes[1], nullptr, nullptr});
    EXPECT_NE(printed(S, -1).find("RE distribution: " + names[k] + "\n"), std::string::npos);
  }
  EXPECT_NE(printed(RandomCL(), -1).find("RE distribution: None\n"), std::string::npos);
}

TEST(RandomCL, CopiesAreDeepAndAssignmentReplacesEverything) {
  const Data d;
  const RandomCL R = d.build();
  // Covers both routes: A is copy-constructed, while B starts as an empty object and must take on
  // new dimensions when assigned.
  RandomCL A(R), B;
  B = R;
  for (RandomCL* c : {&A, &B}) {
    EXPECT_EQ(c->_N, R._N);
    EXPECT_EQ(c->_n, R._n);
    EXPECT_EQ(c->_prior_for_REInvVar, R._prior_for_REInvVar);
    // Different addresses with equal contents: each copy owns its storage, so updating one chain
    // cannot disturb another.
    EXPECT_NE(c->_Theta.aP(), R._Theta.aP());
    EXPECT_NE(c->_X.aP(), R._X.aP());
    expectArrayNear(c->_X.aP(), values(R._X.aP(), R._X.length()), 0, "X");
    expectArrayNear(c->_V.aP(), values(R._V.aP(), R._V.length()), 0, "V");
    expectArrayNear(c->_REVar.aP(), values(R._REVar.aP(), 6), 0, "REVar");
    expectArrayNear(c->_eta.aP(), values(R._eta.aP(), 16), 0, "eta");
    expectArrayNear(c->_work2.aP(), values(R._work2.aP(), 18), 0, "work2");
  }
  A._Theta.aP()[0] = 42;
  EXPECT_EQ(R._Theta.aP()[0], d.b[0]);

  // Assigning an empty object must also shrink the target. Nothing of the old matrices may
  // survive, and _C returns to its default of 1, not 0.
  B = RandomCL();
  EXPECT_EQ(B._N, 0);
  EXPECT_EQ(B._C, 1);
  EXPECT_EQ(B._Theta.length(), 0);
  EXPECT_EQ(B._ni.length(), 0);
  EXPECT_EQ(B._X.length(), 0);
}
