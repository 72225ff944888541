#include <gtest/gtest.h>

#include <R.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "cumlogitReference.h"
#include "embeddedR.h"
#include "model/ll_cumlogit.h"

using cumlogitRef::fromR;
using cumlogitRef::intsFromR;

namespace {

// R side of the tests: a random problem, and the expected information as the
// sum over observations and categories k of P_k s_k s_k', s_k = d log P_k,
// with dP_k = D_{k-1} z_{k-1} - D_k z_k (z_c = d eta_c / d theta).
void defineReference() {
  cumlogitRef::define();
  testR::eval(
      "likCase <- function(C, p, q, n, seed, single) {"
      "  set.seed(seed);"
      "  cut <- 2.5 * ((C - 1) / 2 - 0:(C - 1));"
      "  X <- matrix(rnorm(p * n), p, n); V <- matrix(rnorm(q * n), q, n);"
      "  TV <- matrix(rnorm(q * C, sd = 0.2), q, C);"
      "  if (q > 0) { V[1, ] <- 1; TV[1, ] <- TV[1, ] + cut };"
      "  theta <- c(TV, rnorm(p, sd = 0.5));"
      "  off1 <- rnorm(n, sd = 0.3);"
      "  off <- if (single) matrix(off1, C, n, byrow = TRUE)"
      "         else matrix(rnorm(C * n, sd = 0.1) + (if (q > 0) 0 else cut), C, n);"
      "  y <- sample(0:C, n, replace = TRUE);"
      "  list(C = C, X = X, V = V, theta = theta, off = off, off1 = off1, y = y)"
      "};"
      "likEI <- function(d) {"
      "  C <- d$C; p <- nrow(d$X); q <- nrow(d$V); nT <- C * q + p;"
      "  F <- plogis(clEta(d$theta, d$X, d$V, C) + d$off); D <- F * (1 - F);"
      "  EI <- matrix(0, nT, nT);"
      "  for (i in seq_along(d$y)) {"
      "    Z <- matrix(0, nT, C + 2);"
      "    for (c in 1:C) {"
      "      if (q > 0) Z[(c - 1) * q + 1:q, c + 1] <- d$V[, i];"
      "      if (p > 0) Z[C * q + 1:p, c + 1] <- d$X[, i]"
      "    };"
      "    Fi <- c(1, F[, i], 0); Di <- c(0, D[, i], 0);"
      "    for (k in 0:C) {"
      "      dP <- Di[k + 1] * Z[, k + 1] - Di[k + 2] * Z[, k + 2];"
      "      EI <- EI + tcrossprod(dP) / (Fi[k + 1] - Fi[k + 2])"
      "    }"
      "  };"
      "  EI"
      "};"
      // Richardson extrapolation from absolute steps 0.01, 0.005, ...: numDeriv's
      // default steps (1e-4 |theta|, 1e-4 near 0) leave the second differences
      // of a log-likelihood of magnitude 10 dominated by rounding.
      "likSteps <- list(eps = 0.01, zero.tol = Inf, r = 5);"
      "likRef <- function(d) {"
      "  f <- function(th) clLoglik(th, d$X, d$V, d$C, d$y, d$off);"
      "  has <- length(d$theta) > 0;"
      "  list(ll = f(d$theta), grad = if (has) numDeriv::grad(f, d$theta, method.args = likSteps),"
      "       hess = if (has) numDeriv::hessian(f, d$theta, method.args = likSteps),"
      "       EI = likEI(d),"
      "       prob = clProb(clEta(d$theta, d$X, d$V, d$C) + d$off))"
      "}");
}

// A problem in the arrays and matrix objects the likelihood functions take.
struct Problem {
  int C, p, q, n, nTheta;
  std::vector<double> X, V, theta, offset, offset1;
  std::vector<int> y;

  Problem(int C_, int p_, int q_, int n_, int seed, bool single)
      : C(C_), p(p_), q(q_), n(n_), nTheta(C_ * q_ + p_) {
    char code[160];
    std::snprintf(code, sizeof code, "d <- likCase(%d, %d, %d, %d, %d, %s)", C, p, q, n, seed,
                  single ? "TRUE" : "FALSE");
    testR::eval(code);
    X = fromR("d$X", p * n);
    V = fromR("d$V", q * n);
    theta = fromR("d$theta", nTheta);
    offset = fromR("d$off", C * n);
    offset1 = fromR("d$off1", n);
    y = intsFromR("d$y", n);
  }

  std::string label() const {
    return "C=" + std::to_string(C) + " p=" + std::to_string(p) + " q=" + std::to_string(q);
  }
};

// Output of one evaluation.
struct Result {
  double ll = 0;
  int anyZero = -1;
  MatrixRect<double> U;
  MatrixLT<double> I;
  std::vector<double> etaX, etaV, eta, prob, work;
  explicit Result(const Problem& P)
      : U(1, P.nTheta), I(P.nTheta), etaX(P.n), etaV(P.C * P.n), eta(P.C * P.n),
        prob((P.C + 1) * P.n), work(5 * P.C) {}
};

void runMCMC(ll_cumlogit_fn fn, const Problem& P, Result& r, int updateEta, int order,
             const double* Theta = nullptr) {
  fn(&r.ll, &r.U, &r.I, r.etaX.data(), r.etaV.data(), r.eta.data(), r.prob.data(),
     r.work.data(), &r.anyZero, P.offset.data(), Theta ? Theta : P.theta.data(), P.y.data(),
     P.X.data(), P.V.data(), P.n, P.C, P.p, P.q, updateEta, order);
}

// The fit form: matrix objects, one offset per observation; the linear
// predictors start from and return to those of r.
void runML(ll_cumlogit_ml_fn fn, const Problem& P, Result& r, int order) {
  MatrixRect<double> etaX(1, P.n, r.etaX.data(), 0), etaV(P.C, P.n, r.etaV.data(), 0),
      prob(P.C + 1, P.n);
  const MatrixRect<double> offset(1, P.n, P.offset1.data(), 0), Theta(1, P.nTheta, P.theta.data(), 0),
      X(P.p, P.n, P.X.data(), 0), V(P.q, P.n, P.V.data(), 0);
  const MatrixRect<int> y(1, P.n, P.y.data(), 0);
  fn(&r.ll, &r.U, &r.I, &etaX, &etaV, &prob, r.work.data(), &r.anyZero, &offset, &Theta, &y, &X,
     &V, order);
  if (P.n > 0) {
    std::copy(etaX.aP(), etaX.aP() + P.n, r.etaX.begin());
    std::copy(etaV.aP(), etaV.aP() + P.C * P.n, r.etaV.begin());
    std::copy(prob.aP(), prob.aP() + (P.C + 1) * P.n, r.prob.begin());
  }
}

// Every stored element of the packed I against the full nTheta x nTheta matrix
// M (column-major) times sign.
void expectInfo(const MatrixLT<double>& I, const std::vector<double>& M, double sign, double tol,
                const std::string& what) {
  const int N = I.nrow();
  for (int s = 0; s < N; s++)
    for (int r = s; r < N; r++) {
      const double want = sign * M[r + s * N];
      EXPECT_NEAR(I.a(r, s), want, tol * std::max(1.0, std::fabs(want)))
          << what << " (" << r << ", " << s << ")";
    }
}

void expectScore(const MatrixRect<double>& U, const std::vector<double>& g, double tol,
                 const std::string& what) {
  for (int k = 0; k < U.length(); k++)
    EXPECT_NEAR(U.aP()[k], g[k], tol * std::max(1.0, std::fabs(g[k]))) << what << " [" << k << "]";
}

void expectBlocksBelowDiagonalSymmetric(const Problem& P, const MatrixLT<double>& I,
                                        const std::string& what) {
  for (int c = 0; c + 1 < P.C; c++)
    for (int j = 0; j < P.q; j++)
      for (int k = j + 1; k < P.q; k++)
        EXPECT_EQ(I.a((c + 1) * P.q + j, c * P.q + k), I.a((c + 1) * P.q + k, c * P.q + j))
            << what << " block (" << c + 1 << ", " << c << ")";
}

class LlCumlogit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { defineReference(); }
};

}  // namespace

// Numerical derivatives from numDeriv of the log-likelihood written with
// plogis in R; expected information from the category probabilities.
TEST_F(LlCumlogit, DerivativesAgreeWithNumericalDerivatives) {
  const int n = 10;
  const double tolNum = 1e-6, tolExact = 1e-10;
  for (int C = 1; C <= 4; C++)
    for (int p = 0; p <= 3; p++)
      for (int q = 0; q <= 3; q++)
        for (const bool fit : {false, true}) {
          // One offset for every logit leaves C > 1 logits without intercepts
          // when q = 0: a model the fit never sees.
          if (fit && q == 0 && C > 1) continue;
          Problem P(C, p, q, n, 1000 * C + 100 * p + 10 * q + fit, fit);
          const std::string lab = P.label() + (fit ? " fit form" : " MCMC form");
          testR::eval("r <- likRef(d)");
          const double llR = fromR("r$ll", 1)[0];
          const int N = P.nTheta;
          const std::vector<double> grad = fromR("r$grad", N), hess = fromR("r$hess", N * N),
                                    EI = fromR("r$EI", N * N),
                                    probR = fromR("r$prob", (C + 1) * n);

          Result fs(P), nr(P);
          if (fit) {
            runML(ll_cumlogitFS, P, fs, 2);
            runML(ll_cumlogitNR, P, nr, 2);
          } else {
            runMCMC(ll_cumlogitFS2, P, fs, 1, 2);
            runMCMC(ll_cumlogitNR2, P, nr, 0, 2);
          }
          EXPECT_EQ(fs.anyZero, 0) << lab;
          EXPECT_EQ(nr.anyZero, 0) << lab;
          EXPECT_NEAR(fs.ll, llR, 1e-12 * std::fabs(llR)) << lab;
          EXPECT_NEAR(nr.ll, llR, 1e-12 * std::fabs(llR)) << lab;
          for (int k = 0; k < (C + 1) * n; k++) EXPECT_NEAR(fs.prob[k], probR[k], 1e-14) << lab;
          if (N == 0) continue;

          expectScore(nr.U, grad, tolNum, "NR score " + lab);
          expectScore(fs.U, grad, tolNum, "FS score " + lab);
          expectInfo(nr.I, hess, -1.0, tolNum, "observed information " + lab);
          expectInfo(fs.I, EI, 1.0, tolExact, "expected information " + lab);
          expectBlocksBelowDiagonalSymmetric(P, nr.I, "NR " + lab);
          expectBlocksBelowDiagonalSymmetric(P, fs.I, "FS " + lab);
          if (C == 1 && q == 0) {  // both are the sum of D_0 x x'
            for (int k = 0; k < nr.I.length(); k++)
              EXPECT_NEAR(nr.I.aP()[k], fs.I.aP()[k], 1e-12 * std::fabs(fs.I.aP()[k])) << lab;
          }
        }
}

// Both forms recompute etaX; the MCMC's observed-information form touches
// etaV (and eta) only for the logits around the observed category, the fit's
// leaves etaX and etaV as they are.
TEST_F(LlCumlogit, LinearPredictorsWritten) {
  for (const bool fit : {false, true}) {
    Problem P(3, 2, 2, 8, 77 + fit, fit);
    const int C = P.C, n = P.n;
    const std::vector<double> etaR = fromR("clEta(d$theta, d$X, d$V, d$C)", C * n),
                              etaXR = fromR("drop(crossprod(d$theta[d$C * nrow(d$V) + 1:2], d$X))", n);
    Result nr(P), fs(P);
    const double sentinel = -777.0;
    std::fill(nr.etaX.begin(), nr.etaX.end(), sentinel);
    std::fill(nr.etaV.begin(), nr.etaV.end(), sentinel);
    std::fill(nr.eta.begin(), nr.eta.end(), sentinel);
    if (fit) {
      runML(ll_cumlogitNR, P, nr, 2);
      runML(ll_cumlogitFS, P, fs, 2);
    } else {
      runMCMC(ll_cumlogitNR2, P, nr, 1, 2);
      runMCMC(ll_cumlogitFS2, P, fs, 1, 2);
    }
    for (int i = 0; i < n; i++) {
      if (fit)
        EXPECT_EQ(nr.etaX[i], sentinel);
      else
        EXPECT_NEAR(nr.etaX[i], etaXR[i], 1e-14);
      EXPECT_NEAR(fs.etaX[i], etaXR[i], 1e-14);
      for (int c = 0; c < C; c++) {
        const int k = c + i * C;
        const bool used = c == P.y[i] - 1 || c == P.y[i];
        const double etaV = etaR[k] - etaXR[i];
        EXPECT_NEAR(fs.etaV[k], etaV, 1e-13);
        if (used && !fit) {
          EXPECT_NEAR(nr.etaV[k], etaV, 1e-13);
        } else {
          EXPECT_EQ(nr.etaV[k], sentinel);
        }
        if (fit) continue;  // the fit form has no eta
        EXPECT_NEAR(fs.eta[k], etaR[k], 1e-13);
        if (used) {
          EXPECT_NEAR(nr.eta[k], etaR[k], 1e-13);
        } else {
          EXPECT_EQ(nr.eta[k], sentinel);
        }
      }
    }
  }
}

// updateEta = 0 takes etaX and etaV as passed, whatever Theta says.
TEST_F(LlCumlogit, PassedPredictorsUsedWithoutUpdate) {
  Problem P(3, 2, 2, 9, 5, false);
  Result a(P), b(P);
  runMCMC(ll_cumlogitFS2, P, a, 1, 2);
  b.etaX = a.etaX;
  b.etaV = a.etaV;
  const std::vector<double> wrongTheta(P.nTheta, 0.3);
  std::fill(b.eta.begin(), b.eta.end(), -5.0);
  runMCMC(ll_cumlogitFS2, P, b, 0, 2, wrongTheta.data());
  EXPECT_NEAR(b.ll, a.ll, 1e-13 * std::fabs(a.ll));
  for (int k = 0; k < P.nTheta; k++) EXPECT_NEAR(b.U.aP()[k], a.U.aP()[k], 1e-12);
  for (int k = 0; k < a.I.length(); k++) EXPECT_NEAR(b.I.aP()[k], a.I.aP()[k], 1e-12);
  for (double e : b.eta) EXPECT_EQ(e, -5.0);
}

// fromProb takes the cells as passed (those of the current state): the same
// log-likelihood, score and information as from Theta, whatever Theta and the
// predictors say, which it leaves alone.
TEST_F(LlCumlogit, PassedCellsUsedAsTheCurrentState) {
  for (const int q : {0, 2}) {
    Problem P(3, 2, q, 9, 15 + q, false);
    Result a(P), b(P);
    runMCMC(ll_cumlogitFS2, P, a, llSource::fromTheta, 2);
    b.prob = a.prob;
    const double sentinel = -5.0;
    std::fill(b.etaX.begin(), b.etaX.end(), sentinel);
    std::fill(b.etaV.begin(), b.etaV.end(), sentinel);
    std::fill(b.eta.begin(), b.eta.end(), sentinel);
    const std::vector<double> wrongTheta(P.nTheta, 0.3);
    runMCMC(ll_cumlogitFS2, P, b, llSource::fromProb, 2, wrongTheta.data());
    EXPECT_EQ(b.anyZero, 0);
    EXPECT_NEAR(b.ll, a.ll, 1e-13 * std::fabs(a.ll)) << "q=" << q;
    for (int k = 0; k < P.nTheta; k++)
      EXPECT_NEAR(b.U.aP()[k], a.U.aP()[k], 1e-12 * std::max(1.0, std::fabs(a.U.aP()[k])));
    for (int k = 0; k < a.I.length(); k++)
      EXPECT_NEAR(b.I.aP()[k], a.I.aP()[k], 1e-12 * std::max(1.0, std::fabs(a.I.aP()[k])));
    EXPECT_EQ(b.prob, a.prob);
    for (const std::vector<double>* e : {&b.etaX, &b.etaV, &b.eta})
      for (double v : *e) EXPECT_EQ(v, sentinel);
  }
}

// A cell of the passed state at 0 withholds the expected information as a
// recomputed one does.
TEST_F(LlCumlogit, PassedCellAtZeroWithholdsExpectedInformation) {
  Problem P(2, 2, 1, 8, 19, false);
  const int at = 3;
  for (int c = 0; c < P.C; c++) P.offset[c + at * P.C] = 300;
  P.y[at] = P.C;
  Result a(P), b(P);
  runMCMC(ll_cumlogitFS2, P, a, llSource::fromTheta, 2);
  ASSERT_EQ(a.anyZero, 1);
  b.prob = a.prob;
  runMCMC(ll_cumlogitFS2, P, b, llSource::fromProb, 2);
  EXPECT_EQ(b.anyZero, 1);
  EXPECT_NEAR(b.ll, a.ll, 1e-13 * std::fabs(a.ll));
  for (int k = 0; k < b.I.length(); k++) EXPECT_EQ(b.I.aP()[k], 0.0);
}

// An observed category of probability 0 gives -Inf whatever the rest.
TEST_F(LlCumlogit, ZeroObservedProbabilityGivesMinusInfinity) {
  for (const bool fit : {false, true})
    for (const int at : {0, 4, 7}) {
      Problem P(2, 1, 1, 8, 3, fit);
      // All logits far above +115: P(Y = C) = 1, the observed category 0 has 0.
      for (int c = 0; c < P.C; c++) P.offset[c + at * P.C] = 300;
      P.offset1[at] = 300;
      P.y[at] = 0;
      Result fs(P), nr(P);
      if (fit) {
        runML(ll_cumlogitFS, P, fs, 2);
        runML(ll_cumlogitNR, P, nr, 2);
      } else {
        runMCMC(ll_cumlogitFS2, P, fs, 1, 2);
        runMCMC(ll_cumlogitNR2, P, nr, 1, 2);
      }
      EXPECT_EQ(fs.ll, R_NegInf) << "fit=" << fit << " at=" << at;
      EXPECT_EQ(nr.ll, R_NegInf) << "fit=" << fit << " at=" << at;
    }
}

// A floored cell that was not observed: finite ll and score, no expected
// information (all zeros) and anyZero = 1; the observed information is unaffected.
TEST_F(LlCumlogit, FlooredUnobservedCellWithholdsExpectedInformation) {
  Problem P(2, 2, 2, 8, 11, false);
  const int at = 3;
  for (int c = 0; c < P.C; c++) P.offset[c + at * P.C] = 300;
  P.y[at] = P.C;
  Result fs(P), nr(P);
  runMCMC(ll_cumlogitFS2, P, fs, 1, 2);
  runMCMC(ll_cumlogitNR2, P, nr, 1, 2);
  EXPECT_EQ(fs.anyZero, 1);
  EXPECT_EQ(nr.anyZero, 0);
  EXPECT_TRUE(std::isfinite(fs.ll));
  EXPECT_NEAR(fs.ll, nr.ll, 1e-12 * std::fabs(nr.ll));
  for (int k = 0; k < P.nTheta; k++) EXPECT_NEAR(fs.U.aP()[k], nr.U.aP()[k], 1e-12);
  for (int k = 0; k < fs.I.length(); k++) EXPECT_EQ(fs.I.aP()[k], 0.0);
  EXPECT_GT(nr.I.aP()[0], 0.0);
}

// The fit's Fisher-scoring evaluation reports a floored cell of any
// observation, not only of the last one, and then, like the MCMC form, gives
// no expected information (all zeros) rather than a partial sum.
TEST_F(LlCumlogit, FitFormReportsFlooredCellOfAnyObservation) {
  Problem P(2, 1, 2, 6, 13, true);
  P.offset1[0] = 300;  // observation 0: cells 0 and 1 floored
  P.y[0] = P.C;
  Result fs(P), nr(P);
  runML(ll_cumlogitFS, P, fs, 2);
  runML(ll_cumlogitNR, P, nr, 2);
  EXPECT_EQ(fs.anyZero, 1);
  EXPECT_EQ(nr.anyZero, 0);
  EXPECT_TRUE(std::isfinite(fs.ll));
  EXPECT_NEAR(fs.ll, nr.ll, 1e-12 * std::fabs(nr.ll));
  for (int k = 0; k < fs.I.length(); k++) EXPECT_EQ(fs.I.aP()[k], 0.0);
}

// order 0: only ll; order 1: ll and U; I untouched below order 2.
TEST_F(LlCumlogit, OrderLimitsWhatIsWritten) {
  for (const bool fit : {false, true}) {
    Problem P(3, 2, 1, 7, 21, fit);
    for (int f = 0; f < 2; f++)
      for (const int order : {0, 1}) {
        Result r(P), full(P);
        r.U.fillBy(7.0);
        std::fill_n(r.I.aP(), r.I.length(), 7.0);
        if (fit) {
          ll_cumlogit_ml_fn fn = f ? ll_cumlogitNR : ll_cumlogitFS;
          runML(fn, P, r, order);
          runML(fn, P, full, 2);
        } else {
          ll_cumlogit_fn fn = f ? ll_cumlogitNR2 : ll_cumlogitFS2;
          runMCMC(fn, P, r, 1, order);
          runMCMC(fn, P, full, 1, 2);
        }
        const std::string lab = "fit=" + std::to_string(fit) + " f=" + std::to_string(f) +
                                " order=" + std::to_string(order);
        EXPECT_EQ(r.ll, full.ll) << lab;
        for (int k = 0; k < P.nTheta; k++)
          EXPECT_EQ(r.U.aP()[k], order == 0 ? 7.0 : full.U.aP()[k]) << lab;
        for (int k = 0; k < r.I.length(); k++) EXPECT_EQ(r.I.aP()[k], 7.0) << lab;
      }
  }
}

// The per-observation score helpers move the covariate pointers on.
TEST_F(LlCumlogit, ScoreHelpersAdvanceCovariatePointers) {
  const double X[] = {1, 2, 3, 4}, V[] = {5, 6, 7};
  const int y = 1, p = 2, q = 1, C = 2, Cq = 2;
  double U[4] = {0, 0, 0, 0}, D[2] = {0.2, 0.1};
  const double* x = X;
  const double* v = V;
  scoreFS_cumlogit(U, U + Cq, &y, &x, &v, p, q, C, Cq, 0.5, D);
  EXPECT_EQ(x, X + 2);
  EXPECT_EQ(v, V + 1);
  // gprev = 0.4, gy = 0.2: V-block 0 gains 0.4 v, V-block 1 loses 0.2 v, X gains 0.2 x.
  EXPECT_DOUBLE_EQ(U[0], 0.4 * 5);
  EXPECT_DOUBLE_EQ(U[1], -0.2 * 5);
  EXPECT_DOUBLE_EQ(U[2], 0.2 * 1);
  EXPECT_DOUBLE_EQ(U[3], 0.2 * 2);
  double Dprev, Dy, gprev, gy;
  scoreNR_cumlogit(U, U + Cq, Dprev, Dy, gprev, gy, &y, &x, &v, p, q, C, Cq, 0.8, 0.3, 0.5);
  EXPECT_EQ(x, X + 4);
  EXPECT_EQ(v, V + 2);
  EXPECT_DOUBLE_EQ(Dprev, 0.8 * 0.2);
  EXPECT_DOUBLE_EQ(Dy, 0.3 * 0.7);
  EXPECT_DOUBLE_EQ(gprev, 0.16 / 0.5);
  EXPECT_DOUBLE_EQ(gy, 0.21 / 0.5);
}
