// Hyperparameter updates of normal random effects, on the fields of a
// random-effects object, checked against their full conditionals drawn in R
// from the same seed.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/returnR.h"
#include "embeddedR.h"
#include "model/mcmc_Random.h"

namespace {

using Vec = std::vector<double>;

using testR::rvec;

// evalDoubles gets the capacity of 100, and the count it returns becomes the vector's length, so
// expectClose can notice a reference of the wrong size.
Vec fromR(const std::string& code) {
  Vec v(100);
  v.resize(testR::evalDoubles(code, v.data(), static_cast<int>(v.size())));
  return v;
}

// Copies the stored elements, so the result does not follow later updates of the matrix. For a
// MatrixLT of order 2 these are the three packed elements (0,0), (1,0), (1,1).
template <class M>
Vec elements(const M& A) {
  return Vec(A.aP(), A.aP() + A.length());
}

// The tolerance is absolute near 0 and relative for large values: ref = 0 allows 1e-10, ref = 9
// allows 1e-9. A size mismatch ends this helper but not the calling test.
void expectClose(const Vec& got, const Vec& ref, const std::string& what) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    EXPECT_NEAR(got[i], ref[i], 1e-10 * (1 + std::fabs(ref[i]))) << what << " [" << i << "]";
}

// The fields of a random-effects object with nTheta = 2 and N = 5 clusters.
struct REFields {
  static constexpr int nTheta = 2;
  int N;
  // Theta stores one cluster per column. The updates get pointers to these members and write their
  // results and work space in place.
  MatrixRect<double> Theta, REMean, ThetaBar, ThetaWork, U, ThetaCentred, work2;
  MatrixLT<double> REInvVar, REInvVarL, I;
  MatrixRect<double> priorWMean, priorInvVar, priorDF;
  MatrixLT<double> priorInvScale;

  // N is set first because Theta and ThetaCentred are sized by it.
  explicit REFields(int nClusters = 5) : N(nClusters) {
    Vec b;
    for (int k = 0; k < N; k++) b.insert(b.end(), {0.4 * k - 0.7, std::cos(1.0 + k)});
    // D is the packed lower triangle of the matrix with rows (2, 0.4) and (0.4, 1.5). wm holds
    // prior weight times prior mean, not the mean itself: 0.05 with weight 0.5 means a prior mean
    // of 0.1.
    const double mean[] = {0.1, -0.2}, D[] = {2, 0.4, 1.5}, wm[] = {0.05, -0.1},
                 w[] = {0.5, 0.25}, df[] = {4}, psi[] = {1.2, -0.3, 0.8};
    Theta = MatrixRect<double>(nTheta, N, b.data(), 0);
    REMean = MatrixRect<double>(1, nTheta, mean, 0);
    ThetaBar = MatrixRect<double>(1, nTheta);
    ThetaWork = MatrixRect<double>(1, nTheta);
    U = MatrixRect<double>(1, nTheta);
    ThetaCentred = MatrixRect<double>(nTheta, N);
    work2 = MatrixRect<double>(1, 2 * nTheta * nTheta);
    REInvVar = MatrixLT<double>(nTheta, D, 0);
    // Given a size but no values; the tests that expect no factor to be written compare it with
    // zeros.
    REInvVarL = MatrixLT<double>(nTheta);
    I = MatrixLT<double>(nTheta);
    priorWMean = MatrixRect<double>(1, nTheta, wm, 0);
    priorInvVar = MatrixRect<double>(1, nTheta, w, 0);
    priorDF = MatrixRect<double>(1, 1, df, 0);
    priorInvScale = MatrixLT<double>(nTheta, psi, 0);
  }
  void updateMean(int code) {
    mcmc_Random::updateMeanRE1(&REMean, &ThetaBar, &ThetaWork, &U, &I, &Theta, &REInvVar,
                               &priorWMean, &priorInvVar, code, nTheta, N);
  }
  void updateInvVar(int code) {
    mcmc_Random::updateInvVarRE1(&REInvVar, &REInvVarL, &ThetaCentred, &U, &I, &work2, &Theta,
                                 &REMean, &priorDF, &priorInvScale, code, nTheta, N);
  }
  // R fills matrices by column, so two rows reproduce the layout of Theta, with clusters as
  // columns.
  std::string rTheta() const {
    return "matrix(" + rvec(Theta.aP(), Theta.length()) + ", 2)";
  }
};

// Carries the arguments into the captureStdout callback, which takes a single void pointer, and
// brings the error flag back out. flag stays 0 when no returnR is thrown.
struct Call {
  REFields* re;
  int code;
  bool mean;
  int flag = 0;
};

// Runs one update inside the host's random-number state; returns what it printed.
std::string runUpdate(Call* call) {
  return testR::captureStdout(
      [](void* data) {
        Call* c = static_cast<Call*>(data);
        GetRNGstate();
        // The exception is caught inside the callback so that PutRNGstate still runs and nothing
        // is thrown through captureStdout.
        try {
          c->mean ? c->re->updateMean(c->code) : c->re->updateInvVar(c->code);
        } catch (const returnR& e) {
          c->flag = e.errflag();
        }
        PutRNGstate();
      },
      call);
}

// Shows where the random stream stands: after an update that draws nothing, this must be the first
// uniform that follows set.seed.
double nextUniform() {
  GetRNGstate();
  const double u = unif_rand();
  PutRNGstate();
  return u;
}

}  // namespace

TEST(UpdateMeanRE1, FixedMeanRefreshesThetaBarOnly) {
  REFields re;
  testR::eval("set.seed(3)");
  Call call{&re, 0, true};
  // Code 0 keeps the mean fixed, yet ThetaBar must still be recomputed from Theta.
  EXPECT_EQ(runUpdate(&call), "");
  EXPECT_EQ(call.flag, 0);
  expectClose(elements(re.ThetaBar), fromR("rowMeans(" + re.rTheta() + ")"), "ThetaBar");
  EXPECT_EQ(elements(re.REMean), (Vec{0.1, -0.2}));
  const double u = nextUniform();
  EXPECT_EQ(u, fromR("set.seed(3); runif(1)")[0]) << "a random number was used";
}

TEST(UpdateMeanRE1, NormalPriorDrawsFromFullConditional) {
  REFields re;
  testR::eval("set.seed(21)");
  // With these numbers the precision Q has rows (10.5, 2) and (2, 7.75), for instance 5 * 2 + 0.5
  // = 10.5. chol(Q) is an upper R with R'R = Q, so solving R x = z gives x the covariance Q^{-1}.
  // The match also needs the update to draw its two normals in this order.
  Call call{&re, 1, true};
  runUpdate(&call);
  EXPECT_EQ(call.flag, 0);
  // Precision N D + diag(w), mean its inverse times N D bbar + w m.
  const Vec ref = fromR(
      "set.seed(21); B <- " + re.rTheta() +
      "; D <- matrix(c(2, 0.4, 0.4, 1.5), 2); Q <- 5 * D + diag(c(0.5, 0.25));"
      " b <- 5 * drop(D %*% rowMeans(B)) + c(0.05, -0.1); z <- rnorm(2);"
      " solve(Q, b) + backsolve(chol(Q), z)");
  expectClose(elements(re.REMean), ref, "REMean");
}

TEST(UpdateMeanRE1, UnimplementedPriorIsAnError) {
  // One code above and one below the supported 0 and 1; the mean must come through the error
  // unchanged.
  for (int code : {2, -1}) {
    REFields re;
    Call call{&re, code, true};
    runUpdate(&call);
    EXPECT_EQ(call.flag, 1) << "code " << code;
    EXPECT_STREQ(LastError::message(),
                 "Error in mcmc_Random: updateMeanRE1(). Update is not implemented for required "
                 "prior_for_REMean\n\n");
    EXPECT_EQ(elements(re.REMean), (Vec{0.1, -0.2}));
  }
}

namespace {
// R versions of the two draws. rwish_inv builds the lower Bartlett factor A column by column: for
// nu = 9 and order 2 it draws a chi-square with 9 degrees of freedom, a normal, then a chi-square
// with 8. This order must match the tested update or equal seeds give different values. rltrunc
// draws a gamma above limit by inverting the distribution function at F + u(1 - F); its two
// extreme branches use no uniform.
void defineRDraws() {
  testR::eval(R"(
    rwish_inv <- function(nu, S) {
      p <- nrow(S); L <- t(chol(S)); A <- matrix(0, p, p)
      for (j in 1:p) {
        A[j, j] <- sqrt(rgamma(1, (nu - j + 1) / 2, scale = 2))
        if (j < p) for (i in (j + 1):p) A[i, j] <- rnorm(1)
      }
      Li <- solve(L); W <- t(Li) %*% A %*% t(A) %*% Li
      W[lower.tri(W, diag = TRUE)]
    }
    rltrunc <- function(shape, rate, limit) {
      F <- pgamma(limit, shape, rate)
      if (F >= 0.9999999999999999) limit
      else if (F <= 1e-16) rgamma(1, shape, rate)
      else qgamma(F + runif(1) * (1 - F), shape, rate)
    }
  )");
}

// L L' for a packed lower factor of order 2.
Vec timesTranspose2(const Vec& L) {
  // Returns the packed lower triangle of the product: L = (2, 1, 3) gives (4, 2, 10).
  return {L[0] * L[0], L[1] * L[0], L[1] * L[1] + L[2] * L[2]};
}
}  // namespace

TEST(UpdateInvVarRE1, FixedInverseVarianceIsLeftAlone) {
  REFields re;
  testR::eval("set.seed(4)");
  Call call{&re, 0, false};
  EXPECT_EQ(runUpdate(&call), "");
  EXPECT_EQ(elements(re.REInvVar), (Vec{2, 0.4, 1.5}));
  // The factor keeps the zeros it was built with, so code 0 does not compute it either.
  EXPECT_EQ(elements(re.REInvVarL), (Vec{0, 0, 0}));
  const double u = nextUniform();
  EXPECT_EQ(u, fromR("set.seed(4); runif(1)")[0]);
}

TEST(UpdateInvVarRE1, WishartPriorDrawAndFactor) {
  defineRDraws();
  REFields re;
  testR::eval("set.seed(17)");
  Call call{&re, 1, false};
  EXPECT_EQ(runUpdate(&call), "") << "no warning for a full-rank draw";
  // Subtracting c(0.1, -0.2) from a matrix with two rows recycles down the columns, which takes
  // the mean from each cluster's effect.
  EXPECT_EQ(call.flag, 0);
  // Wishart(nu + N, (Psi + sum (b_k - mu)(b_k - mu)')^{-1}).
  const Vec ref = fromR("set.seed(17); dev <- " + re.rTheta() +
                        " - c(0.1, -0.2); S <- matrix(c(1.2, -0.3, -0.3, 0.8), 2) + "
                        "dev %*% t(dev); rwish_inv(4 + 5, S)");
  expectClose(elements(re.REInvVar), ref, "REInvVar");
  expectClose(timesTranspose2(elements(re.REInvVarL)), elements(re.REInvVar), "L L'");
  // Flipping the sign of a column of L leaves L L' unchanged, so the product alone does not fix
  // the factor; the positive diagonal does.
  EXPECT_GT(re.REInvVarL.aP()[0], 0);
  EXPECT_GT(re.REInvVarL.aP()[2], 0);
}

TEST(UpdateInvVarRE1, UniformSdPriorKeepsDiagonalAndSquareRootFactor) {
  defineRDraws();
  REFields re;
  re.REInvVar.aP()[1] = 0;  // a diagonal inverse variance, as this prior requires
  // Lower limits 1/S_j^2 in the first nTheta stored elements.
  re.priorInvScale.aP()[0] = 0.5;
  // The second limit sits in stored element 1, the off-diagonal place of a packed matrix, whereas
  // the second inverse variance is element 2.
  re.priorInvScale.aP()[1] = 0.05;
  testR::eval("set.seed(23)");
  Call call{&re, 2, false};
  EXPECT_EQ(runUpdate(&call), "");
  EXPECT_EQ(call.flag, 0);
  // The shape is (N - 1) / 2 = 2 for five clusters, and the rate is half the sum of squared
  // deviations in that margin. The first margin is drawn first.
  const Vec ref = fromR("set.seed(23); r <- rowSums((" + re.rTheta() +
                        " - c(0.1, -0.2))^2) / 2;"
                        " c(rltrunc(2, r[1], 0.5), rltrunc(2, r[2], 0.05))");
  const Vec D = elements(re.REInvVar), L = elements(re.REInvVarL);
  EXPECT_EQ(D[1], 0);
  EXPECT_EQ(L[1], 0);
  expectClose({D[0], D[2]}, ref, "diagonal");
  // For a diagonal matrix the factor is the plain square root of the diagonal, so no tolerance is
  // allowed.
  EXPECT_EQ(L[0], std::sqrt(D[0]));
  EXPECT_EQ(L[2], std::sqrt(D[2]));
}

TEST(UpdateInvVarRE1, DrawThatIsNotPositiveIsWarnedAbout) {
  // One cluster and no lower limit: shape 0, so the drawn inverse variances are 0.
  REFields re(1);
  re.REInvVar.aP()[1] = 0;
  re.priorInvScale.aP()[0] = 0;
  re.priorInvScale.aP()[1] = 0;
  // No seed is set, because the outcome checked here does not depend on the random numbers.
  Call call{&re, 2, false};
  const std::string out = runUpdate(&call);
  EXPECT_EQ(call.flag, 0) << "the chain goes on";
  const std::string head =
      "WARNING: mcmc_Random::updateInvVarRE1(...), sampled _REInvVar is not of full rank\n"
      "_REInvVar:\n";
  // This has to stop the test on a mismatch: the later out.substr(head.size()) throws if the
  // output is shorter than the header.
  ASSERT_EQ(out.substr(0, head.size()), head);
  // Printing the matrix again after the update gives the expected tail of the output; a second
  // copy in the warning would make the comparison fail.
  const std::string matrix = testR::captureStdout(
      [](void* m) { static_cast<MatrixLT<double>*>(m)->print(0); }, &re.REInvVar);
  EXPECT_EQ(out.substr(head.size()), matrix) << "the drawn matrix is printed once";
  EXPECT_EQ(elements(re.REInvVarL), (Vec{0, 0, 0}));
}

TEST(UpdateInvVarRE1, UnimplementedPriorsAreErrors) {
  // Code 3 has a message of its own, while 4 and -1 share the general one. In each case neither
  // the inverse variance nor its factor may have been touched.
  struct Case { int code; const char* message; } cases[] = {
      {3, "Error in mcmc_Random: mcmc_Random::updateInvVarRE1(). Independent gamma priors for "
          "normal random effects inverse variances not implemented.\n\n"},
      {4, "Error in mcmc_Random: mcmc_Random::updateInvVarRE1(). Update is not implemented for "
          "required prior_for_REInvVar\n\n"},
      {-1, "Error in mcmc_Random: mcmc_Random::updateInvVarRE1(). Update is not implemented for "
           "required prior_for_REInvVar\n\n"}};
  for (const auto& c : cases) {
    REFields re;
    Call call{&re, c.code, false};
    runUpdate(&call);
    EXPECT_EQ(call.flag, 1) << "code " << c.code;
    EXPECT_STREQ(LastError::message(), c.message);
    EXPECT_EQ(elements(re.REInvVar), (Vec{2, 0.4, 1.5}));
    EXPECT_EQ(elements(re.REInvVarL), (Vec{0, 0, 0}));
  }
}
