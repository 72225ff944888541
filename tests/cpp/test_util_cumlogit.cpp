/*
 * Compares the cumulative-logit predictor and probability functions with values computed by an
 * embedded R session. The first test sends single observations with extreme, tied or badly ordered
 * logits through every probability function, to pin down when a cell becomes zero and whether the
 * rest is rescaled. The later tests use simulated data: they follow the flag for zero cells over
 * several observations, then the split of the predictors into parts, and finally clustered data
 * with random effects. Reference functions have to be defined in the R session before the
 * expressions that call them are evaluated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/MatrixRect.h"
#include "cumlogitReference.h"
#include "embeddedR.h"
#include "model/util_cumlogit.h"

using cumlogitRef::fromR;
using cumlogitRef::rvec;

namespace {

void expectClose(const std::vector<double>& got, const std::vector<double>& want, double rel,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < got.size(); k++)
    EXPECT_NEAR(got[k], want[k], rel * std::max(1.0, std::fabs(want[k]))) << what << " [" << k << "]";
}

// One observation with the given logits (offset included) through every
// probability function; each result is checked against the cells expected
// without renormalisation (raw) or with it.
struct GuardCase {
  // Logits in the order of the categories, normally decreasing; their number defines C.
  std::vector<double> eta;
  const char* raw;  // R expression of the C + 1 cells before renormalisation
  // Expected flag: 1 as soon as one cell is stored as 0.
  int anyZero;
};

}  // namespace

TEST(UtilCumlogit, GuardsFloorAndRenormalisation) {
  // With F the logistic function of each logit, the cells are 1 - F[0], the successive differences
  // F[k-1] - F[k], and the last F. Large logits behave differently at the two ends: at -115 the
  // last cell is about 1e-50 and representable, whereas at 115 F rounds to 1 in double precision,
  // so 1 - F is exactly 0 and the flag is set.
  const GuardCase cases[] = {
      {{0.0}, "c(0.5, 0.5)", 0},
      {{-200, -200, -200}, "c(1, 0, 0, 0)", 1},
      {{200, 200, 200}, "c(0, 0, 0, 1)", 1},
      // -115 is not clamped: its exceedance probability 1.14e-50 stays above the floor.
      {{-115.0}, "c(1, exp(-115) / (exp(-115) + 1))", 0},
      {{-115.0001}, "c(1, 0)", 1},
      {{115.0}, "c(0, 1)", 1},
      // An exact zero counts as below the floor.
      {{1.5, 1.5}, "c(1 - plogis(1.5), 0, plogis(1.5))", 1},
      // A positive cell of 1.2e-51 is floored, the last one (1.14e-50) is not.
      {{-114.9, -115}, "c(1, 0, exp(-115) / (exp(-115) + 1))", 1},
      // Non-monotone logits: the negative middle cell is stored as 0.
      {{-1, 1}, "c(1 - plogis(-1), 0, plogis(1))", 1},
      {{2, -1, 0.5, -3}, "c(1 - plogis(2), plogis(2) - plogis(-1), 0, plogis(0.5) - plogis(-3), plogis(-3))", 1},
  };
  for (const GuardCase& gc : cases) {
    const int C = gc.eta.size(), n = 1, zeroI = 0;
    const std::string label = "eta = " + rvec(gc.eta.data(), C);
    const std::vector<double> raw = fromR(gc.raw, C + 1);
    double sum = 0;
    for (double v : raw) sum += v;
    // Rescaling matters when a negative cell was replaced by 0. For logits -1 and 1 the raw cells
    // are 0.731, 0 and 0.731 with sum 1.462, so the renormalised ones are 0.5, 0 and 0.5. Where
    // the raw cells already add up to 1 both versions agree.
    std::vector<double> renorm(raw);
    for (double& v : renorm) v /= sum;
    std::vector<double> zeros(C, 0.0), prob(C + 1);

    // Starts at a value that is neither 0 nor 1, so a function that failed to set the flag would
    // be noticed.
    int anyZero = -1;
    // The logits arrive in three parts; one carries them whole and the other two are zero. This
    // function and the matrix form after it are held to the raw cells, so they must not rescale.
    util_cumlogit::prob_cumlogit2(&anyZero, prob.data(), gc.eta.data(), zeros.data(),
                                  zeros.data(), n, C);
    expectClose(prob, raw, 1e-15, "prob_cumlogit2 " + label);
    EXPECT_EQ(anyZero, gc.anyZero) << label;

    MatrixRect<double> P(C + 1, 1), a(1, 1), b(1, 1), c(C, 1, gc.eta.data(), 0);
    util_cumlogit::prob_cumlogit(&P, &a, &b, &c);
    expectClose(std::vector<double>(P.aP(), P.aP() + C + 1), raw, 1e-15, "prob_cumlogit " + label);

    // p = q = 0: the logits are the offsets alone.
    std::vector<double> etaX(1), etaV(C), eta(C);
    anyZero = -1;
    // With p = q = 0 there are no coefficients or covariates to read, hence the null pointers.
    // From here on the renormalised cells are expected.
    util_cumlogit::prob_etas_cumlogit2(&anyZero, prob.data(), etaX.data(), etaV.data(),
                                       eta.data(), gc.eta.data(), nullptr, nullptr, nullptr, n, C,
                                       zeroI, zeroI);
    expectClose(prob, renorm, 1e-15, "prob_etas_cumlogit2 " + label);
    EXPECT_EQ(anyZero, gc.anyZero) << label;

    // One observation, q = 1 with v = 1: the coefficients are the logits.
    std::vector<double> F(C), D(C);
    const double v1 = 1.0, off = 0.0;
    const int one = 1;
    anyZero = -1;
    // gc.eta now takes the place of the coefficients: C * q + p = C values, each multiplied by v =
    // 1, with a zero offset.
    util_cumlogit::prob01_cumlogit(&anyZero, prob.data(), etaX.data(), etaV.data(), F.data(),
                                   D.data(), &off, gc.eta.data(), nullptr, &v1, zeroI, one, C);
    expectClose(prob, renorm, 1e-15, "prob01_cumlogit " + label);
    EXPECT_EQ(anyZero, gc.anyZero) << label;
    // F is expected as the plain logistic value, exactly 0 or 1 beyond 115 in size, and is not
    // touched by the flooring or rescaling of the cells: for logits -1 and 1 it stays 0.269 and
    // 0.731.
    const std::vector<double> Fr = fromR(
        "e <- " + rvec(gc.eta.data(), C) + "; ifelse(e < -115, 0, ifelse(e > 115, 1, plogis(e)))", C);
    expectClose(F, Fr, 1e-15, "cumProb " + label);
    // Exact comparison, so the order of operations counts: the product has to be formed from the
    // returned F in a way that rounds identically.
    for (int k = 0; k < C; k++) EXPECT_EQ(D[k], (1 - F[k]) * F[k]) << label;

    // The clustered form with no fixed or random covariates.
    std::vector<double> etaXRE(1), etaVRE(C);
    anyZero = -1;
    // A single cluster holding a single observation: the same constant 1 serves as the number of
    // clusters and, through its address, as the array of cluster sizes.
    util_cumlogit::prob_etas_etaREs_cumlogit2(&anyZero, prob.data(), etaX.data(), etaV.data(),
                                              etaXRE.data(), etaVRE.data(), eta.data(),
                                              gc.eta.data(), nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, one, &one, C, zeroI, zeroI, zeroI,
                                              zeroI);
    expectClose(prob, renorm, 1e-15, "prob_etas_etaREs_cumlogit2 " + label);
    EXPECT_EQ(anyZero, gc.anyZero) << label;
  }
}

TEST(UtilCumlogit, AnyZeroClearedOnEntryAndKeptAcrossObservations) {
  // Two logits per observation. The first has 1 and 1, so its middle cell is a difference of equal
  // values; the others, (1, -1) and (2, 0), decrease and have three positive cells.
  const int C = 2, n = 3;
  // Observation 0 has a zero middle cell, the later ones do not.
  const double a[] = {1, 1, 1, -1, 2, 0};
  const double zero[] = {0, 0, 0, 0, 0, 0};
  double prob[9];
  // The flag starts at the opposite of the expected result in both calls. Here the zero occurs in
  // the first observation, so later observations must not reset it.
  int anyZero = 0;
  util_cumlogit::prob_cumlogit2(&anyZero, prob, a, zero, zero, n, C);
  EXPECT_EQ(anyZero, 1);
  anyZero = 1;
  // a + 2 steps over the C = 2 logits of the first observation, leaving two without a zero cell.
  // The 1 set beforehand must be gone.
  util_cumlogit::prob_cumlogit2(&anyZero, prob, a + 2, zero, zero, n - 1, C);
  EXPECT_EQ(anyZero, 0);
}

TEST(UtilCumlogit, PredictorsAndProbabilitiesMatchR) {
  cumlogitRef::define();
  // Includes p = 0 and q = 0, where one covariate matrix is empty. The coefficient count is C * q
  // + p, for example 2 * 3 + 2 = 8 for {2, 2, 3}.
  struct Dim { int C, p, q; } dims[] = {{1, 2, 0}, {3, 0, 2}, {2, 2, 3}, {4, 1, 1}};
  const int n = 7;
  for (const Dim& d : dims) {
    const int C = d.C, p = d.p, q = d.q, nTheta = C * q + p;
    char code[400];
    // cut puts the offsets 3 apart in decreasing order: 3, 0, -3 for C = 3. Coefficients and noise
    // with standard deviation 0.2 are small beside that, so the logits remain ordered and no cell
    // is floored. The seed differs between the four settings.
    std::snprintf(code, sizeof code,
                  "set.seed(%d); C <- %d; n <- %d; X <- matrix(rnorm(%d * n), %d, n);"
                  "V <- matrix(rnorm(%d * n), %d, n); theta <- rnorm(%d, sd = 0.2);"
                  "cut <- 3 * ((C - 1) / 2 - 0:(C - 1)); off <- matrix(cut + rnorm(C * n, sd = 0.2), C, n)",
                  100 * C + 10 * p + q, C, n, p, p, q, q, nTheta);
    testR::eval(code);
    const std::string label = "C=" + std::to_string(C) + " p=" + std::to_string(p) +
                              " q=" + std::to_string(q);
    // R stores matrices by column and each column is one observation, so observation i starts at i
    // * p in X, i * q in V and i * C in off.
    std::vector<double> X = fromR("X", p * n), V = fromR("V", q * n), theta = fromR("theta", nTheta),
                        off = fromR("off", C * n);
    const std::vector<double> etaR = fromR("clEta(theta, X, V, C)", C * n);
    const std::vector<double> probR = fromR("clProb(clEta(theta, X, V, C) + off)", (C + 1) * n);

    std::vector<double> etaX(n), etaV(C * n), eta(C * n), prob((C + 1) * n);
    util_cumlogit::etas_cumlogit2(etaX.data(), etaV.data(), eta.data(), theta.data(), X.data(),
                                  V.data(), n, C, p, q);
    expectClose(eta, etaR, 1e-14, "etas_cumlogit2 " + label);
    // eta leaves out the offset: it is exactly the part that varies by logit plus the part common
    // to all logits of the observation.
    for (int i = 0; i < n; i++)
      for (int c = 0; c < C; c++) EXPECT_EQ(eta[c + i * C], etaV[c + i * C] + etaX[i]) << label;

    int anyZero = -1;
    util_cumlogit::prob_etas_cumlogit2(&anyZero, prob.data(), etaX.data(), etaV.data(),
                                       eta.data(), off.data(), theta.data(), X.data(), V.data(),
                                       n, C, p, q);
    // No floored cell means that rescaling changes nothing beyond rounding, which is what makes
    // the comparison with clProb valid.
    EXPECT_EQ(anyZero, 0) << label;
    expectClose(prob, probR, 1e-14, "prob_etas_cumlogit2 " + label);

    // F and F(1 - F) re-derived from the stored cells.
    std::vector<double> F(C), D(C);
    for (int i = 0; i < n; i++) {
      // F[c] is the total of the cells above c: cells 0.2, 0.5 and 0.3 give F = 0.8 and 0.3, and D
      // = 0.16 and 0.21.
      util_cumlogit::prob01_cumlogit2(F.data(), D.data(), prob.data() + i * (C + 1), C);
      for (int c = 0; c < C; c++) {
        // The offset is added here because eta does not contain it.
        const double Fr = 1 / (1 + std::exp(-(eta[c + i * C] + off[c + i * C])));
        EXPECT_NEAR(F[c], Fr, 1e-14) << label;
        EXPECT_EQ(D[c], (1 - F[c]) * F[c]) << label;
      }
    }

    // One observation at a time with one offset for every logit: as the
    // all-observation form with that offset repeated.
    std::vector<double> offRep(C * n), probRep((C + 1) * n);
    // The first offset of each observation is used for all its logits. This removes the spacing
    // that cut provided, so cells may be floored in this part.
    for (int i = 0; i < n; i++)
      for (int c = 0; c < C; c++) offRep[c + i * C] = off[i * C];
    int anyZeroRep = -1;
    util_cumlogit::prob_etas_cumlogit2(&anyZeroRep, probRep.data(), etaX.data(), etaV.data(),
                                       eta.data(), offRep.data(), theta.data(), X.data(), V.data(),
                                       n, C, p, q);
    // Each single-observation call reports on its own observation, so the flags are combined with
    // OR before they are compared with the one flag of the joint call. Neither value is fixed in
    // advance, as it depends on the simulated data.
    int anyZeroAll = 0;
    for (int i = 0; i < n; i++) {
      std::vector<double> P1(C + 1), eV(C), F1(C), D1(C);
      double eX = 0;
      util_cumlogit::prob01_cumlogit(&anyZero, P1.data(), &eX, eV.data(), F1.data(), D1.data(),
                                     &off[i * C], theta.data(), X.data() + i * p, V.data() + i * q,
                                     p, q, C);
      anyZeroAll |= anyZero;
      EXPECT_NEAR(eX, etaX[i], 1e-14) << label;
      expectClose(eV, std::vector<double>(etaV.begin() + i * C, etaV.begin() + (i + 1) * C), 1e-14,
                  "prob01_cumlogit etaV " + label);
      expectClose(P1, std::vector<double>(probRep.begin() + i * (C + 1), probRep.begin() + (i + 1) * (C + 1)),
                  1e-14, "prob01_cumlogit " + label);
    }
    EXPECT_EQ(anyZeroAll, anyZeroRep) << label;
  }
}

TEST(UtilCumlogit, ClusteredPredictorsMatchR) {
  cumlogitRef::define();
  // The cluster sizes 2 + 3 + 1 make up the n = 6 observations, which are stored cluster by
  // cluster.
  const int N = 3, ni[] = {2, 3, 1}, n = 6, C = 2, p = 1, q = 2, pRE = 1, qRE = 1;
  // Random effects per cluster: C * qRE = 2 values that differ by logit, followed by pRE = 1
  // common value, so b holds 3 * 3 = 9 numbers.
  const int lenb = C * qRE + pRE;
  // cl gives the cluster of each observation, and clEta is applied to one observation at a time
  // with the three effects of its cluster. drop = FALSE keeps a single column a matrix.
  testR::eval(
      "set.seed(42); X <- matrix(rnorm(6), 1, 6); V <- rbind(1, rnorm(6));"
      "XRE <- matrix(rnorm(6), 1, 6); VRE <- matrix(1, 1, 6);"
      "theta <- c(1.5, 0.3, -1.5, -0.2, 0.4); b <- rnorm(9, sd = 0.2);"
      "off <- matrix(rnorm(12, sd = 0.1), 2, 6); cl <- rep(1:3, c(2, 3, 1));"
      "etaRE <- sapply(1:6, function(i) clEta(b[(cl[i] - 1) * 3 + 1:3], XRE[, i, drop = FALSE],"
      "                                         VRE[, i, drop = FALSE], 2));"
      "etaF <- clEta(theta, X, V, 2)");
  std::vector<double> X = fromR("X", n), V = fromR("V", q * n), XRE = fromR("XRE", n),
                      VRE = fromR("VRE", n), theta = fromR("theta", 5), b = fromR("b", N * lenb),
                      off = fromR("off", C * n);
  std::vector<double> etaX(n), etaV(C * n), etaXRE(n), etaVRE(C * n), eta(C * n), prob((C + 1) * n);
  int anyZero = -1;
  util_cumlogit::prob_etas_etaREs_cumlogit2(&anyZero, prob.data(), etaX.data(), etaV.data(),
                                            etaXRE.data(), etaVRE.data(), eta.data(), off.data(),
                                            theta.data(), b.data(), X.data(), V.data(), XRE.data(),
                                            VRE.data(), N, ni, C, p, q, pRE, qRE);
  EXPECT_EQ(anyZero, 0);
  expectClose(eta, fromR("etaF + etaRE", C * n), 1e-14, "eta");
  // The common effect is the third of its cluster: the fourth observation belongs to cluster 2 and
  // uses b[6] in R's numbering.
  expectClose(etaXRE, fromR("sapply(1:6, function(i) b[(cl[i] - 1) * 3 + 3] * XRE[1, i])", n), 1e-14,
              "etaXRE");
  // VRE is 1 throughout, so the effects themselves are expected: b[4] and b[5] for that same
  // observation.
  expectClose(etaVRE, fromR("rbind(b[(cl - 1) * 3 + 1], b[(cl - 1) * 3 + 2])", C * n), 1e-14, "etaVRE");
  expectClose(prob, fromR("clProb(etaF + etaRE + off)", (C + 1) * n), 1e-14, "prob");

  // Without random-effect covariates the fixed-effects form results, and no
  // random-effect value is read.
  std::vector<double> prob0((C + 1) * n), etaX0(n), etaV0(C * n), eta0(C * n);
  const int zero = 0;
  // The output buffers still hold the results of the first call, so the checks below also show
  // that they are overwritten. Passing null for b, XRE and VRE means that reading any of them
  // would fail.
  util_cumlogit::prob_etas_etaREs_cumlogit2(&anyZero, prob.data(), etaX.data(), etaV.data(),
                                            etaXRE.data(), etaVRE.data(), eta.data(), off.data(),
                                            theta.data(), nullptr, X.data(), V.data(), nullptr,
                                            nullptr, N, ni, C, p, q, zero, zero);
  util_cumlogit::prob_etas_cumlogit2(&anyZero, prob0.data(), etaX0.data(), etaV0.data(),
                                     eta0.data(), off.data(), theta.data(), X.data(), V.data(), n,
                                     C, p, q);
  // Exact equality is required, not closeness: adding the absent random part must not alter a
  // single bit.
  EXPECT_EQ(prob, prob0);
  EXPECT_EQ(eta, eta0);
  for (int i = 0; i < n; i++) EXPECT_EQ(etaXRE[i], 0.0);
}
