// The proper prior of the log-weights (difference penalty plus the weak
// term on its null space): the conditional moments of every log-weight
// against the Gaussian precision lambda D'D + kappa P1 written in plain R,
// univariate and bivariate, and the componentwise sampler without data
// against that Gaussian (mean 0, covariance the pseudo-inverse of the
// precision on the sum-zero space).
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "embeddedR.h"
#include "gspline/BiGspline2.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "gspline/nullSpacePrior.h"
#include "test_Gspline2_fixture.h"

using gsTest::Args;
using gsTest::seeded;

namespace {

// R code defining P1 (the projector onto the centred monomials of the knot
// index, degree 1..k-1; bivariate: the products of degree < k in each
// index, first index fastest, without the constant) and kappa.
std::string rNullSpace(int L1, int L2, int k) {
  return "L1 <- " + std::to_string(L1) + "; L2 <- " + std::to_string(L2) +
         "; k <- " + std::to_string(k) +
         "; g <- expand.grid(i = seq_len(L1), j = seq_len(L2));"
         " X <- do.call(cbind, lapply(seq_len(k^(L2 > 1) * k) - 1, function(s) {"
         "   p <- s %% k; q <- s %/% k; g$i^p * g$j^q }))[, -1, drop = FALSE];"
         " X <- scale(X, scale = FALSE);"
         " P1 <- if (ncol(X)) X %*% solve(crossprod(X), t(X)) else 0;"
         " kappa <- 1 / (L1 * L2 * 9);";
}

// R code defining D'D of a line of n log-weights, order k.
const char* kRDtD = "DtD <- function(n, k) crossprod(diff(diag(n), differences = k));";

}  // namespace

TEST(NullSpacePrior, ConditionalMomentsAreThoseOfTheGaussianPrecisionUnivariate) {
  const int K = 5, L = 2 * K + 1;
  std::vector<double> a(L);
  for (int j = 0; j < L; j++) a[j] = std::sin(1.3 * j) - 0.05 * (j - K) * (j - K);
  for (int order : {1, 2, 3}) {
    Args args(K, order, a, 2.5);
    args.typePar[3] = order + gsplineCommon::kNullSpaceCode;
    Gspline2 G = args.build();
    std::vector<double> ref(2 * L);
    testR::evalDoubles(rNullSpace(L, 1, order) + kRDtD + "a <- " + testR::rvec(a.data(), L) +
                           "; Q <- 2.5 * DtD(L1, k) + kappa * P1;"
                           " c(a - drop(Q %*% a) / diag(Q), diag(Q))",
                       ref.data(), 2 * L);
    for (int ia = -K; ia <= K; ia++) {
      double mean, prec;
      G.full_a_pars1(&mean, &prec, &ia, G.a(0) + ia + K);
      EXPECT_NEAR(mean, ref[ia + K], 1e-10) << "order " << order << ", ia " << ia;
      EXPECT_NEAR(prec, ref[L + ia + K], 1e-10) << "order " << order << ", ia " << ia;
    }
    EXPECT_EQ(G.null_space_prior().rank(), order - 1);
  }
}

TEST(NullSpacePrior, ConditionalMomentsAreThoseOfTheGaussianPrecisionBivariate) {
  const int K1 = 3, K2 = 4, L1 = 2 * K1 + 1, L2 = 2 * K2 + 1, L = L1 * L2;
  for (int order : {2, 3}) {
    const int code = order + gsplineCommon::kNullSpaceCode;
    std::vector<int> dimPar{2, K1, K2}, typePar{0, 0, 1, code, code, 0}, identPar{1, 0};
    std::vector<double> sigmaKnots{0.3, 0.4}, lambdaPriorPar{1, 2, 0.5, 0.25}, REInvVar{1, 0, 1};
    for (int j = -K1; j <= K1; j++) sigmaKnots.push_back(0.5 * j);
    for (int j = -K2; j <= K2; j++) sigmaKnots.push_back(0.5 * j);
    std::vector<double> lambdaA{2, 3};
    for (int i2 = -K2; i2 <= K2; i2++)
      for (int i1 = -K1; i1 <= K1; i1++)
        lambdaA.push_back(-0.1 * i1 * i1 - 0.05 * i2 * i2 + 0.3 * std::cos(i1 + 2.0 * i2));
    BiGspline2 G(dimPar.data(), typePar.data(), sigmaKnots.data(), identPar.data(),
                 lambdaPriorPar.data(), lambdaA.data(), REInvVar.data());
    std::vector<double> ref(2 * L);
    testR::evalDoubles(rNullSpace(L1, L2, order) + kRDtD + "a <- " +
                           testR::rvec(lambdaA.data() + 2, L) +
                           "; Q <- 2 * kronecker(diag(L2), DtD(L1, k)) +"
                           " 3 * kronecker(DtD(L2, k), diag(L1)) + kappa * P1;"
                           " c(a - drop(Q %*% a) / diag(Q), diag(Q))",
                       ref.data(), 2 * L);
    for (int i2 = -K2, c = 0; i2 <= K2; i2++)
      for (int i1 = -K1; i1 <= K1; i1++, c++) {
        const int ia[2] = {i1, i2};
        double mean, prec;
        G.full_a_parsBi(&mean, &prec, ia, G.a() + c);
        EXPECT_NEAR(mean, ref[c], 1e-10) << "order " << order << ", c " << c;
        EXPECT_NEAR(prec, ref[L + c], 1e-10) << "order " << order << ", c " << c;
      }
    EXPECT_EQ(G.null_space_prior().rank(), order * order - 1);
  }
}

// Without data (no clusters) and lambda fixed, the sweeps draw from the
// prior: under the mean constraint a is Gaussian with mean 0 and covariance
// Q^+ (Q = lambda D'D + kappa P1, whose null space is the constant). Under
// the difference prior alone the trends have no prior and their draws
// wander: the same check fails there. Componentwise slice draws, and the
// block update (its normal approximation is then the prior itself).
class NullSpaceSweeps : public ::testing::TestWithParam<int> {};

TEST_P(NullSpaceSweeps, WithoutDataDrawTheGaussianPrior) {
  const int K = 3, L = 2 * K + 1, order = 2, sweeps = 40000, batches = 40;
  const double lambda = 0.05;
  Args args(K, order, {}, lambda);
  args.typePar[3] = order + gsplineCommon::kNullSpaceCode;
  args.prior(gsplineCommon::Fixed_).type(GetParam());
  // mean, then covariance (column-major) of the Gaussian
  std::vector<double> ref(L + L * L);
  testR::evalDoubles(rNullSpace(L, 1, order) + kRDtD +
                         "Q <- " + std::to_string(lambda) + " * DtD(L1, k) + kappa * P1;"
                         " J <- matrix(1 / L1, L1, L1); S <- solve(Q + J) - J;"
                         " c(rep(0, L1), S)",
                     ref.data(), L + L * L);
  Gspline2 G = args.build();
  std::vector<int> mixtureN(L, 0);
  int ipars[2] = {0, 0}, overrelax = 0;
  // batch means of a_j and of the products a_i a_j
  std::vector<double> m1(L * batches, 0.0), m2(L * L * batches, 0.0);
  seeded(71, [&] {
    for (int s = 0; s < sweeps; s++) {
      G.update_alla_lambda1(ipars, mixtureN.data(), &overrelax);
      const double* a = G.a(0);
      const int b = s * batches / sweeps;
      for (int i = 0; i < L; i++) {
        m1[b * L + i] += a[i];
        for (int j = 0; j < L; j++) m2[(b * L + i) * L + j] += a[i] * a[j];
      }
    }
  });
  const double per = double(sweeps) / batches;
  auto check = [&](const std::vector<double>& m, int n, const double* expected,
                   const char* what) {
    for (int e = 0; e < n; e++) {
      double sum = 0.0, sum2 = 0.0;
      for (int b = 0; b < batches; b++) {
        const double v = m[b * n + e] / per;
        sum += v;
        sum2 += v * v;
      }
      const double mean = sum / batches;
      const double se = std::sqrt((sum2 / batches - mean * mean) / (batches - 1));
      EXPECT_LT(std::fabs(mean - expected[e]), 4.5 * se + 1e-12)
          << what << " " << e << ": " << mean << " vs " << expected[e] << " (se " << se << ")";
    }
  };
  check(m1, L, ref.data(), "mean of a_j");
  check(m2, L * L, ref.data() + L, "E a_i a_j");
  // and the scale of the check: the trends' variances are of order 1/kappa
  EXPECT_GT(ref[L + 0], 10.0);
}

INSTANTIATE_TEST_SUITE_P(UpdateTypes, NullSpaceSweeps,
                         ::testing::Values(gsplineCommon::Slice_, gsplineCommon::Block_));

// The bivariate sweeps without data: the log-weights are recentred only now
// and then, so the check is on a - mean(a), which under the prior is
// Gaussian with mean 0 and covariance Q^+ (Q of the separate penalties with
// one lambda, plus kappa P1 of the tensor-product trends).
TEST(NullSpacePrior, BivariateSweepsWithoutDataDrawTheGaussianPrior) {
  const int K = 2, L1 = 2 * K + 1, L = L1 * L1, order = 2, sweeps = 40000, batches = 40;
  const int code = order + gsplineCommon::kNullSpaceCode;
  std::vector<int> dimPar{2, K, K}, typePar{0, 1, gsplineCommon::Fixed_, code, code, 0},
      identPar{1, 0};
  std::vector<double> sigmaKnots{0.3, 0.3}, lambdaPriorPar{1, 1, 1, 1}, REInvVar{1, 0, 1};
  for (int m = 0; m < 2; m++)
    for (int j = -K; j <= K; j++) sigmaKnots.push_back(0.5 * j);
  std::vector<double> lambdaA{0.2, 0.2};
  lambdaA.resize(2 + L, 0.0);
  BiGspline2 G(dimPar.data(), typePar.data(), sigmaKnots.data(), identPar.data(),
               lambdaPriorPar.data(), lambdaA.data(), REInvVar.data());
  std::vector<double> S(L * L);
  testR::evalDoubles(rNullSpace(L1, L1, order) + kRDtD +
                         "Q <- 0.2 * (kronecker(diag(L2), DtD(L1, k)) +"
                         " kronecker(DtD(L2, k), diag(L1))) + kappa * P1;"
                         " J <- matrix(1 / (L1 * L2), L1 * L2, L1 * L2); solve(Q + J) - J",
                     S.data(), L * L);
  std::vector<int> mixtureN(L, 0);
  int ipars[2] = {0, 0}, overrelax = 0;
  std::vector<double> m2(L * L * batches, 0.0), c(L);
  seeded(72, [&] {
    for (int s = 0; s < sweeps; s++) {
      G.update_alla_lambdaBi(ipars, mixtureN.data(), &overrelax);
      double mean = 0.0;
      for (int i = 0; i < L; i++) mean += G.a()[i] / L;
      for (int i = 0; i < L; i++) c[i] = G.a()[i] - mean;
      double* m = m2.data() + (s * batches / sweeps) * L * L;
      for (int i = 0; i < L; i++)
        for (int j = 0; j < L; j++) m[i * L + j] += c[i] * c[j];
    }
  });
  const double per = double(sweeps) / batches;
  int off = 0;
  for (int e = 0; e < L * L; e++) {
    double sum = 0.0, sum2 = 0.0;
    for (int b = 0; b < batches; b++) {
      const double v = m2[b * L * L + e] / per;
      sum += v;
      sum2 += v * v;
    }
    const double mean = sum / batches;
    const double se = std::sqrt((sum2 / batches - mean * mean) / (batches - 1));
    if (std::fabs(mean - S[e]) > 4.5 * se) off++;
  }
  // 625 entries at 4.5 standard errors: none is expected off
  EXPECT_EQ(off, 0);
}
