/*
 * Checks RandomPoiss against reference values computed in an embedded R session. Building a Data
 * runs a seeded R script that leaves its variables and helper functions in the R workspace, then
 * copies the numbers into C++ vectors. Data::build turns those vectors into an object, and the
 * tests compare its fields, or what its methods write, with R expressions over the same names. A
 * Data therefore has to exist before an expression mentions b, Q, offset or clusterLl. The seed is
 * fixed, so building another Data restores the same inputs.
 */
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "cumlogitReference.h"
#include "embeddedR.h"
#include "testAsserts.h"
#include "model/RandomPoiss.h"

using cumlogitRef::fromR;
using cumlogitRef::rvec;

namespace {
using testR::expectArrayNear;
using testR::printedWhile;

// Four clusters of sizes 2, 1, 3, 2 with a random intercept and slope each
// (nTheta = 2), a full inverse variance matrix, offsets and counts.
struct Data {
  // These sizes are repeated in the R script below and set how many values are read back, so a
  // change to N, ni or p has to be made in both places.
  int N = 4, n = 8, p = 2;
  std::vector<int> ni, y, priorCodes{1, 1};
  std::vector<double> X, b, meanInvVar, offset, lyf, meanPrior, invVarPrior;

  Data() {
    // clusterLl subtracts y * offset from the Poisson log density. With e the random-effect
    // predictor, dpois gives y * (e + offset) - exp(e + offset) - log(y!), so what remains is y *
    // e - exp(e + offset) - log(y!). The offset still acts through the mean, but its product with
    // y is left out, and the log-likelihood under test has to follow the same convention. In
    // reEta, b[, cl] repeats a cluster's column for each of its observations.
    testR::eval(
        "set.seed(41); N <- 4; ni <- c(2, 1, 3, 2); n <- sum(ni); cl <- rep(seq_len(N), ni);"
        "X <- rbind(1, round(rnorm(n), 3)); b <- matrix(round(rnorm(2 * N, 0, 0.4), 3), 2, N);"
        "mu <- c(0.1, -0.2); Q <- matrix(c(2, 0.5, 0.5, 1.5), 2);"
        "lt <- function(m) m[lower.tri(m, TRUE)];"
        "offset <- round(rnorm(n, 0.5, 0.3), 3); y <- c(0, 3, 1, 2, 0, 4, 1, 1);"
        "meanPrior <- c(0, 0.5, 1, 2); invVarPrior <- c(4, lt(diag(2) * 0.5));"
        "reEta <- function(b) colSums(X * b[, cl]);"
        "clusterLl <- function(k, bk) { i <- which(cl == k); e <- drop(crossprod(X[, i, drop = FALSE], bk));"
        "  sum(dpois(y[i], exp(e + offset[i]), log = TRUE) - y[i] * offset[i]) }");
    ni = cumlogitRef::intsFromR("ni", N);
    y = cumlogitRef::intsFromR("y", n);
    X = fromR("X", p * n);
    b = fromR("b", p * N);
    // Mean and inverse variance travel in one array: two means, then the lower triangle of Q by
    // columns, here 0.1, -0.2, 2, 0.5, 1.5. That makes nTheta + nTheta * (nTheta + 1) / 2 = 5
    // values.
    meanInvVar = fromR("c(mu, lt(Q))", 5);
    offset = fromR("offset", n);
    lyf = fromR("lfactorial(y)", n);
    // Two prior means (0, 0.5) followed by two prior inverse variances (1, 2).
    meanPrior = fromR("meanPrior", 4);
    invVarPrior = fromR("invVarPrior", 4);
  }
  // A null argument selects the fixture's own value, so a test overrides only what it varies. Of
  // the two codes, the first chooses the prior for the means and the second the prior for the
  // inverse variance.
  RandomPoiss build(const int* codes = nullptr, const double* invVarPrior_ = nullptr) const {
    const int* c = codes ? codes : priorCodes.data();
    return RandomPoiss({p, X.data()},
                       {N, ni.data(), b.data(), meanInvVar.data(), RandomPoiss::Normal},
                       NormalRE::Prior{c[0], c[1], meanPrior.data(),
                                       invVarPrior_ ? invVarPrior_ : invVarPrior.data()});
  }
};

}  // namespace

TEST(RandomPoiss, BuildSlicesClustersAndFormsMoments) {
  const Data d;
  const RandomPoiss R = d.build();
  EXPECT_EQ(R._nTheta, 2);
  EXPECT_EQ(R._N, 4);
  EXPECT_EQ(R._n, 8);
  EXPECT_EQ(R._maxni, 3);
  EXPECT_EQ(R._REdist, RandomPoiss::Normal);
  // A tolerance of 0 is used for values that are taken over unchanged; results of a decomposition,
  // inversion or sum get room for rounding.
  expectArrayNear(R._Theta.aP(), d.b, 0, "Theta");
  expectArrayNear(R._REMean.aP(), fromR("mu", 2), 0, "REMean");
  expectArrayNear(R._REInvVar.aP(), fromR("lt(Q)", 3), 0, "REInvVar");
  expectArrayNear(R._REInvVarL.aP(), fromR("lt(t(chol(Q)))", 3), 1e-14, "REInvVarL");
  expectArrayNear(R._REVar.aP(), fromR("lt(solve(Q))", 3), 1e-14, "REVar");
  // The mean weighted by the inverse variance: 2 * 0.1 + 0.5 * (-0.2) = 0.1 and 0.5 * 0.1 + 1.5 *
  // (-0.2) = -0.25.
  expectArrayNear(R._REWMean.aP(), fromR("Q %*% mu", 2), 1e-14, "REWMean");
  expectArrayNear(R._ThetaBar.aP(), fromR("rowMeans(b)", 2), 1e-14, "ThetaBar");
  // Sums of squares and products about the given mean mu, not about ThetaBar, and not divided by
  // N.
  expectArrayNear(R._I.aP(), fromR("lt(tcrossprod(b - mu))", 3), 1e-14, "I");
  expectArrayNear(R._eta.aP(), fromR("reEta(b)", 8), 1e-15, "eta");
  struct { const MatrixRect<double>& m; int ncol; } shapes[] = {
      {R._etaProp, 3}, {R._ThetaProp, 2}, {R._U, 2}, {R._work, 3}, {R._work2, 8}, {R._work3, 8}};
  for (const auto& s : shapes) {
    EXPECT_EQ(s.m.nrow(), 1);
    EXPECT_EQ(s.m.ncol(), s.ncol);
  }

  // Without random-effect covariates: eta is n zeros and _work has one element.
  RandomPoiss R0({0, nullptr}, {d.N, d.ni.data(), nullptr, nullptr, RandomPoiss::None},
                 NormalRE::Prior{d.priorCodes[0], d.priorCodes[1], nullptr, nullptr});
  // The length is asserted first because the loop below indexes the array up to n.
  ASSERT_EQ(R0._eta.length(), d.n);
  for (int i = 0; i < d.n; i++) EXPECT_EQ(R0._eta.aP()[i], 0.0);
  EXPECT_EQ(R0._work.length(), 1);
  EXPECT_EQ(R0._X.length(), 0);
}

TEST(RandomPoiss, PriorCodesFillTheirFields) {
  const Data d;
  const double limits[] = {2, 4}, gamma[] = {1, 2, 3, 4};
  // Expected fields for each pair of codes. Code 0 leaves zeros even though prior arrays are
  // supplied. Inverse variance code 1 reads one degree of freedom and a packed matrix: 4, then
  // 0.5, 0, 0.5. Code 2 turns each limit into 1 / limit^2, so 2 and 4 give 0.25 and 0.0625. Code 3
  // reads two values for the degrees of freedom, then two for the inverse scale: 1, 2 and 3, 4.
  // Codes 2 and 3 leave the third element of the inverse scale at 0.
  struct Case {
    int meanCode, invVarCode;
    const double* invVarPrior;
    std::vector<double> priorMean, priorInvVar, df, invScale;
    bool diagonal;
  } cases[] = {
      {0, 0, d.invVarPrior.data(), {0, 0}, {0, 0}, {0}, {0, 0, 0}, false},
      {1, 1, d.invVarPrior.data(), {0, 0.5}, {1, 2}, {4}, {0.5, 0, 0.5}, false},
      {1, 2, limits, {0, 0.5}, {1, 2}, {0}, {0.25, 0.0625, 0}, true},
      {0, 3, gamma, {0, 0}, {0, 0}, {1, 2}, {3, 4, 0}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "codes " << c.meanCode << ", " << c.invVarCode);
    const int codes[] = {c.meanCode, c.invVarCode};
    const RandomPoiss R = d.build(codes, c.invVarPrior);
    expectArrayNear(R._REMeanPriorMean.aP(), c.priorMean, 0, "REMeanPriorMean");
    expectArrayNear(R._REMeanPriorInvVar.aP(), c.priorInvVar, 0, "REMeanPriorInvVar");
    expectArrayNear(R._REMeanPriorWMean.aP(), {c.priorMean[0] * c.priorInvVar[0],
                                               c.priorMean[1] * c.priorInvVar[1]}, 0, "WMean");
    ASSERT_EQ(R._REInvVarPriorDF.length(), int(c.df.size()));
    expectArrayNear(R._REInvVarPriorDF.aP(), c.df, 0, "REInvVarPriorDF");
    expectArrayNear(R._REInvVarPriorInvScale.aP(), c.invScale, 0, "REInvVarPriorInvScale");
    // Independent priors on the components keep only the diagonal.
    const std::string Q = c.diagonal ? "diag(diag(Q))" : "Q";
    expectArrayNear(R._REInvVar.aP(), fromR("lt(" + Q + ")", 3), 0, "REInvVar");
    expectArrayNear(R._REInvVarL.aP(), fromR("lt(t(chol(" + Q + ")))", 3), 1e-14, "REInvVarL");
  }
}

TEST(RandomPoiss, RejectsBadInputWithItsMessage) {
  const Data d;
  const std::string prefix = "Error in RandomPoiss: RandomPoiss::RandomPoiss(...), ";
  // The sizes still add up to 8, so the zero size is the only thing wrong with this input.
  const int niZero[] = {2, 0, 3, 3};
  struct Case {
    const int* ni;
    int REdist, meanCode, invVarCode;
    const char* message;
  } cases[] = {{niZero, 1, 1, 1, "N > 0 & any ni <= 0"},
               {d.ni.data(), 3, 1, 1, "incorrect REdist argument"},
               {d.ni.data(), -1, 1, 1, "incorrect REdist argument"},
               {d.ni.data(), 1, 2, 1, "incorrect mean_ivarPrior argument"},
               {d.ni.data(), 1, 1, 4, "incorrect mean_ivarPrior argument"}};
  for (const Case& c : cases) {
    const int codes[] = {c.meanCode, c.invVarCode};
    std::string msg;
    const int flag = cumlogitRef::caughtFlag(
        [&] {
          RandomPoiss R(
              {d.p, d.X.data()}, {d.N, c.ni, d.b.data(), d.meanInvVar.data(), c.REdist},
              NormalRE::Prior{codes[0], codes[1], d.meanPrior.data(), d.invVarPrior.data()});
        },
        &msg);
    EXPECT_EQ(flag, 1) << c.message;
    EXPECT_EQ(msg, prefix + c.message + "\n\n");
  }

  // A singular inverse variance is only warned about.
  const double X[] = {1, 0, 1, 0}, theta[] = {0, 0}, meanInvVar[] = {0, 0, 1, 1, 1};
  const int ni[] = {2}, codes[] = {0, 0};
  // Declared outside the lambda so that its fields can still be examined after the printed output
  // has been captured.
  RandomPoiss R;
  const std::string out = printedWhile([&] {
    R = RandomPoiss({2, X}, {1, ni, theta, meanInvVar, 1},
                    NormalRE::Prior{codes[0], codes[1], nullptr, nullptr});
  });
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
  // printed matrix after it unchecked.
  EXPECT_EQ(out.rfind("WARNING: RandomPoiss: RandomPoiss::RandomPoiss(...), supplied _REInvVar is "
                      "not of full rank\n_REInvVar:\n", 0), 0u);
  expectArrayNear(R._REInvVar.aP(), {1, 1, 1}, 0, "REInvVar kept");
}

TEST(RandomPoiss, LogLikelihoodSumsClustersAndGoesOnAfterAnOverflow) {
  const Data d;
  RandomPoiss R = d.build();
  // An exponential is never negative, so an entry still at -1 would show that it was not written.
  std::vector<double> mu(d.n, -1.0);
  double ll = 0;
  R.ll_poisson(&ll, mu.data(), d.offset.data(), d.y.data(), d.lyf.data(), 2);
  EXPECT_NEAR(ll, fromR("sum(sapply(1:N, function(k) clusterLl(k, b[, k])))", 1)[0], 1e-13);
  expectArrayNear(mu.data(), fromR("exp(reEta(b) + offset)", d.n), 1e-14, "mu");
  // Score and information are the last cluster's.
  expectArrayNear(R._U.aP(), fromR("i <- cl == N; drop(X[, i] %*% (y[i] - exp(reEta(b) + offset)[i]))", 2),
                  1e-13, "U");

  // Cluster 1 (its single observation) overflows: the sum is minus infinity,
  // the later clusters are still evaluated.
  std::vector<double> offset = d.offset;
  // Observation 2 is the whole of cluster 1, as cluster 0 holds observations 0 and 1. exp(200) is
  // about 7e86 and still fits a double, so the infinity expected below depends on a cutoff in the
  // evaluation, not on the range of the type.
  offset[2] = 200;
  std::fill(mu.begin(), mu.end(), -1.0);
  R.ll_poisson(&ll, mu.data(), offset.data(), d.y.data(), d.lyf.data(), 0);
  EXPECT_EQ(ll, R_NegInf);
  EXPECT_EQ(mu[2], R_PosInf);
  const std::vector<double> ref = fromR("exp(reEta(b) + offset)", d.n);
  // Starts at the first observation of cluster 2. The tolerance is scaled by the reference value,
  // which makes it relative.
  for (int i = 3; i < d.n; i++) EXPECT_NEAR(mu[i], ref[i], 1e-14 * ref[i]) << i;
}

TEST(RandomPoiss, UpdateWritesOneFlagPerClusterAndKeepsStateConsistent) {
  const Data d;
  RandomPoiss R = d.build();
  std::vector<double> mu(d.n), muProp(d.n);
  double ll = 0;
  // The loop checks that ll and mu stay in step with _Theta, so both begin from an evaluation at
  // the initial _Theta.
  R.ll_poisson(&ll, mu.data(), d.offset.data(), d.y.data(), d.lyf.data(), 2);
  std::vector<int> acceptedPerCluster(d.N, 0);
  testR::eval("set.seed(3)");
  // Loads the seed just set in R into the generator used by compiled code; PutRNGstate after the
  // loop writes the advanced state back. The R expressions evaluated in between draw no random
  // numbers.
  GetRNGstate();
  for (int it = 0; it < 30; it++) {
    // Four flags and one guard: a -1 left behind means a cluster was skipped, and a changed -7
    // means a write past the end.
    int accept[5] = {-1, -1, -1, -1, -7};
    R.updateRE1(accept, &ll, {mu.data(), muProp.data(), d.offset.data(), d.y.data(), d.lyf.data()});
    ASSERT_EQ(accept[4], -7) << "flag written beyond the N clusters";
    for (int k = 0; k < d.N; k++) {
      ASSERT_TRUE(accept[k] == 0 || accept[k] == 1);
      acceptedPerCluster[k] += accept[k];
    }
    const std::string b = "matrix(" + rvec(R._Theta.aP(), 2 * d.N) + ", 2)";
    // This expression also assigns bb in R, which the checks of mu and eta below reuse, so it has
    // to run first.
    ASSERT_NEAR(ll, fromR("bb <- " + b + "; sum(sapply(1:N, function(k) clusterLl(k, bb[, k])))", 1)[0],
                1e-12);
    expectArrayNear(mu.data(), fromR("exp(reEta(bb) + offset)", d.n), 1e-13, "mu");
    expectArrayNear(R._eta.aP(), fromR("reEta(bb)", d.n), 1e-14, "eta");
  }
  PutRNGstate();
  // Cluster 1 has a single observation and is updated like the others.
  for (int k = 0; k < d.N; k++) EXPECT_GT(acceptedPerCluster[k], 5) << "cluster " << k;
}

TEST(RandomPoiss, PrintShowsTheRequestedClusters) {
  const Data d;
  const RandomPoiss R = d.build();
  const std::string all = printedWhile([&] { R.print(-1); });
  const std::string one = printedWhile([&] { R.print(1); });
  EXPECT_EQ(all.rfind("\nObject of class RandomPoiss:\n==============================\n"
                      "p=2,  nTheta=2\nN=4,  n=8,  max(ni)=3\nni: ", 0), 0u);
  for (const char* label :
       {"RE distribution: Normal\n", "\nTHETA:\n", "\nMOMENTS OF THETA:\n", "* REMean: ",
        "* REInvVar:\n", "* REInvVarL:\n", "\nPRIOR FOR MEANS:\n", "* REMeanPriorWMean: ",
        "\nPRIOR FOR INVERSE VARIANCE MATRIX:\n", "* REInvVarPriorDF:\n",
        "* REInvVarPriorInvScale:\n", "\nLINEAR PREDICTORS:\n", "* eta:\n",
        "\nDESIGN MATRICES:\n", "* X:\n"})
    EXPECT_NE(all.find(label), std::string::npos) << label;
  // There is no cluster 10 among the four, and such an index prints the same as -1.
  EXPECT_EQ(printedWhile([&] { R.print(10); }), all);
  EXPECT_LT(one.size(), all.size());
}

TEST(RandomPoiss, CopiesAreDeepAndAssignmentReplacesEverything) {
  const Data d;
  const RandomPoiss R = d.build();
  // B starts as a different object (one random effect, other clusters), so
  // assignment has to replace every field.
  const int one[2] = {0, 0};
  // Sizes 3 and 5 also total 8 observations, but N, the largest cluster and the number of random
  // effects all differ from those of R.
  const std::vector<int> ni{3, 5};
  const std::vector<double> zeros(16, 0.0), unit{0.0, 1.0};
  RandomPoiss A(R),
      B({1, d.X.data()}, {2, ni.data(), zeros.data(), unit.data(), RandomPoiss::Normal},
        NormalRE::Prior{one[0], one[1], zeros.data(), zeros.data()});
  B = R;
  // Pointers to members let one loop compare the same field in the copy and the original, with the
  // name identifying a failure.
  const struct { MatrixRect<double> RandomPoiss::*m; const char* name; } rect[] = {
      {&RandomPoiss::_Theta, "Theta"}, {&RandomPoiss::_REMean, "REMean"},
      {&RandomPoiss::_REMeanPriorMean, "REMeanPriorMean"},
      {&RandomPoiss::_REMeanPriorInvVar, "REMeanPriorInvVar"},
      {&RandomPoiss::_REMeanPriorWMean, "REMeanPriorWMean"},
      {&RandomPoiss::_REInvVarPriorDF, "REInvVarPriorDF"},
      {&RandomPoiss::_ThetaCentred, "ThetaCentred"}, {&RandomPoiss::_ThetaBar, "ThetaBar"},
      {&RandomPoiss::_REWMean, "REWMean"}, {&RandomPoiss::_ThetaProp, "ThetaProp"},
      {&RandomPoiss::_ThetaWork, "ThetaWork"}, {&RandomPoiss::_U, "U"},
      {&RandomPoiss::_eta, "eta"}, {&RandomPoiss::_etaProp, "etaProp"}, {&RandomPoiss::_X, "X"},
      {&RandomPoiss::_work, "work"}, {&RandomPoiss::_work2, "work2"},
      {&RandomPoiss::_work3, "work3"}};
  const struct { MatrixLT<double> RandomPoiss::*m; const char* name; } packed[] = {
      {&RandomPoiss::_REInvVar, "REInvVar"}, {&RandomPoiss::_REInvVarL, "REInvVarL"},
      {&RandomPoiss::_REInvVarPriorInvScale, "REInvVarPriorInvScale"},
      {&RandomPoiss::_REVar, "REVar"}, {&RandomPoiss::_I, "I"}};
  for (const RandomPoiss* c : {&A, &B}) {
    EXPECT_EQ(c->_p, R._p);
    EXPECT_EQ(c->_nTheta, R._nTheta);
    EXPECT_EQ(c->_N, R._N);
    EXPECT_EQ(c->_maxni, R._maxni);
    EXPECT_EQ(c->_n, R._n);
    EXPECT_EQ(c->_REdist, R._REdist);
    EXPECT_EQ(c->_prior_for_REMean, R._prior_for_REMean);
    EXPECT_EQ(c->_prior_for_REInvVar, R._prior_for_REInvVar);
    ASSERT_EQ(c->_ni.length(), R._ni.length());
    for (int k = 0; k < R._N; k++) EXPECT_EQ(c->_ni.aP()[k], R._ni.aP()[k]);
    for (const auto& f : rect) {
      const MatrixRect<double>& m = c->*f.m;
      const MatrixRect<double>& r = R.*f.m;
      ASSERT_EQ(m.nrow(), r.nrow()) << f.name;
      ASSERT_EQ(m.ncol(), r.ncol()) << f.name;
      // Distinct storage is required only of arrays with elements, since empty ones may share a
      // null pointer.
      if (r.length() > 0) {
        EXPECT_NE(m.aP(), r.aP()) << f.name;
      }
      expectArrayNear(m.aP(), std::vector<double>(r.aP(), r.aP() + r.length()), 0, f.name);
    }
    for (const auto& f : packed) {
      const MatrixLT<double>& m = c->*f.m;
      const MatrixLT<double>& r = R.*f.m;
      ASSERT_EQ(m.nrow(), r.nrow()) << f.name;
      EXPECT_NE(m.aP(), r.aP()) << f.name;
      expectArrayNear(m.aP(), std::vector<double>(r.aP(), r.aP() + r.length()), 0, f.name);
    }
    EXPECT_NE(c->_X.aP(), R._X.aP());
    expectArrayNear(c->_X.aP(), std::vector<double>(R._X.aP(), R._X.aP() + R._X.length()), 0,
                    "X");
  }
  // Writing through the copy must leave the original at its input value.
  A._Theta.aP()[0] = 42;
  EXPECT_EQ(R._Theta.aP()[0], d.b[0]);

  // Assigning an empty object has to shrink the arrays as well as reset the counts.
  B = RandomPoiss();
  EXPECT_EQ(B._N, 0);
  EXPECT_EQ(B._n, 0);
  EXPECT_EQ(B._Theta.length(), 0);
  EXPECT_EQ(B._ni.length(), 0);
  EXPECT_EQ(B._work2.length(), 0);
  EXPECT_EQ(B._X.length(), 0);
}
