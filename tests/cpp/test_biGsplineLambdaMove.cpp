// The joint move of the smoothing parameters with the log-weights of the
// bivariate G-spline (on top of their Gibbs draws and the one-at-a-time
// log-weight updates) leaves the chain's target invariant: with fixed counts,
// the means of log lambda and of the centred log-weights agree with
// random-walk Metropolis on the same target (shared and per-margin lambdas,
// order 1; order 2 under the proper prior), and with a shared lambda,
// simulation-based calibration with the counts drawn from the prior.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "batchMeans.h"
#include "embeddedR.h"
#include "gspline/BiGspline2.h"
#include "gspline/gsplineCommon.h"
#include "gspline/nullSpacePrior.h"

namespace {

struct Case {
  int K1, K2, order;
  bool proper, equal;
};

const double kShape = 2.0, kRate = 0.2;

int nLambda(const Case& c) { return c.equal ? 1 : 2; }
int total(const Case& c) { return (2 * c.K1 + 1) * (2 * c.K2 + 1); }

// A slice-sampled G-spline with the move, lambda(s) and log-weights given.
BiGspline2 build(const Case& c, const std::vector<double>& lambda, const std::vector<double>& a) {
  using namespace gsplineCommon;
  const int order = c.order + (c.proper ? kNullSpaceCode : 0);
  const std::vector<int> dimPar{2, c.K1, c.K2};
  const std::vector<int> typePar{Slice_, kJointLambdaCode + (c.equal ? 0 : 1), Gamma_, order,
                                 order, 0};
  const std::vector<int> identPar{Reference_, 0};
  std::vector<double> sigmaKnots{0.3, 0.3};
  for (int K : {c.K1, c.K2})
    for (int j = -K; j <= K; j++) sigmaKnots.push_back(0.45 * j);
  const std::vector<double> prior{kShape, kShape, kRate, kRate}, invVar{1, 0, 1};
  std::vector<double> lambdaA{lambda[0], lambda[c.equal ? 0 : 1]};
  lambdaA.insert(lambdaA.end(), a.begin(), a.end());
  return BiGspline2(dimPar.data(), typePar.data(), sigmaKnots.data(), identPar.data(),
                    prior.data(), lambdaA.data(), invVar.data());
}

// The chain's target in (log lambda, a) given counts n (header of
// BiGspline2::moveLambdaWithWeights): gamma shapes S_m of the Gibbs draws,
// the penalties along each margin, the null-space term, the likelihood.
struct Target {
  Case c;
  std::vector<int> n;
  NullSpacePrior null;
  explicit Target(const Case& cc, std::vector<int> counts) : c(cc), n(std::move(counts)) {
    const int length[2] = {2 * c.K1 + 1, 2 * c.K2 + 1};
    if (c.proper) null.build(length, 2, c.order);
  }
  // -1/2 sum of squared differences of order k along margin m.
  double penalty(const std::vector<double>& a, int m) const {
    const int L1 = 2 * c.K1 + 1, L2 = 2 * c.K2 + 1;
    const int lines = m == 0 ? L2 : L1, len = m == 0 ? L1 : L2, stride = m == 0 ? 1 : L1;
    double s = 0;
    std::vector<double> d(len);
    for (int l = 0; l < lines; l++) {
      for (int j = 0; j < len; j++) d[j] = a[(m == 0 ? l * L1 : l) + j * stride];
      for (int r = 1; r <= c.order; r++)
        for (int j = 0; j < len - r; j++) d[j] = d[j + 1] - d[j];
      for (int j = 0; j < len - c.order; j++) s += d[j] * d[j];
    }
    return -0.5 * s;
  }
  double logdens(const std::vector<double>& logLambda, const std::vector<double>& a) {
    const int T = total(c);
    const double rank = (c.equal ? T : T / 2.0) - c.order;
    const double S = (rank + 1) / 2.0 + kShape;
    double out = 0;
    for (int m = 0; m < nLambda(c); m++) {
      const double lambda = std::exp(logLambda[m]);
      // lambda^(S - 1) e^(-b lambda) with the Jacobian lambda of the log
      out += S * logLambda[m] - kRate * lambda;
      out += lambda * (c.equal ? penalty(a, 0) + penalty(a, 1) : penalty(a, m));
    }
    if (c.proper) {
      null.refresh(a.data());
      out -= 0.5 * null.kappa() * null.quadForm();
    }
    double top = a[0], sum = 0;
    for (double x : a) top = x > top ? x : top;
    for (int j = 0; j < T; j++) {
      sum += std::exp(a[j] - top);
      out += n[j] * a[j];
    }
    int N = 0;
    for (int x : n) N += x;
    return out - N * (top + std::log(sum));
  }
};

// log lambda(s), then the centred log-weights.
std::vector<double> summary(const double* lambda, int nl, const double* a, int T) {
  std::vector<double> out;
  for (int m = 0; m < nl; m++) out.push_back(std::log(lambda[m]));
  double mean = 0;
  for (int j = 0; j < T; j++) mean += a[j] / T;
  for (int j = 0; j < T; j++) out.push_back(a[j] - mean);
  return out;
}

// Random-walk Metropolis on (log lambda, a_0..a_{T-2}), a_{T-1} minus their sum.
std::vector<std::vector<double>> metropolis(Target& P, int M, int thin) {
  const int T = total(P.c), nl = nLambda(P.c);
  std::vector<double> ll(nl, std::log(5.0)), a(T, 0.0), llNew(nl), aNew(T);
  double cur = P.logdens(ll, a);
  std::vector<std::vector<double>> out;
  for (int it = 0; it < M * thin; it++) {
    for (int m = 0; m < nl; m++) llNew[m] = ll[m] + 0.4 * norm_rand();
    double s = 0;
    for (int j = 0; j < T - 1; j++) s += aNew[j] = a[j] + 0.15 * norm_rand();
    aNew[T - 1] = -s;
    const double lp = P.logdens(llNew, aNew);
    if (std::log(unif_rand()) < lp - cur) {
      ll = llNew;
      a = aNew;
      cur = lp;
    }
    if (it % thin != thin - 1) continue;
    std::vector<double> lam(nl);
    for (int m = 0; m < nl; m++) lam[m] = std::exp(ll[m]);
    out.push_back(summary(lam.data(), nl, a.data(), T));
  }
  return out;
}

std::vector<std::vector<double>> sweeps(const Target& P, int M) {
  const int T = total(P.c), nl = nLambda(P.c);
  BiGspline2 G = build(P.c, {5.0, 5.0}, std::vector<double>(T, 0.0));
  int N = 0;
  for (int x : P.n) N += x;
  int ipars[2] = {N, 0};
  const int overrelax = 0;
  std::vector<std::vector<double>> out;
  for (int it = 0; it < 500 + M; it++) {
    G.update_alla_lambdaBi(ipars, P.n.data(), &overrelax);
    if (it >= 500) out.push_back(summary(G.lambda(), nl, G.a(), T));
  }
  return out;
}

// lambda from its marginal, gamma(shape + (k^2 - k + 1)/2, rate) (the Gibbs
// shape less half the rank T - k^2), then the log-weights from their prior
// given lambda (the penalised part; under the proper prior the tensor-product
// trends without the constant, precision 1/(9 T)), then N counts.
std::string priorDraw(const Case& c, int N) {
  const std::string k = std::to_string(c.order);
  return "local({ L1 <- " + std::to_string(2 * c.K1 + 1) + "; L2 <- " +
         std::to_string(2 * c.K2 + 1) + "; k <- " + k + "; T <- L1 * L2;"
         " lam <- rgamma(1, " + std::to_string(kShape) + " + (k^2 - k + 1) / 2, " +
         std::to_string(kRate) + ");"
         " DD <- function(L) crossprod(diff(diag(L), differences = k));"
         " A <- kronecker(diag(L2), DD(L1)) + kronecker(DD(L2), diag(L1));"
         " e <- eigen(A, symmetric = TRUE); r <- T - k^2;"
         " a <- drop(e$vectors[, 1:r] %*% (rnorm(r) / sqrt(lam * e$values[1:r])));"
         " if (" + std::string(c.proper ? "TRUE" : "FALSE") + " && k > 1) {"
         "   N0 <- e$vectors[, (r + 1):T, drop = FALSE]; N0 <- N0 - outer(rep(1, T), colMeans(N0));"
         "   U <- svd(N0)$u[, 1:(k^2 - 1), drop = FALSE];"
         "   a <- a + drop(U %*% rnorm(k^2 - 1, 0, 3 * sqrt(T))) };"
         " a <- a - max(a);"
         " n <- drop(rmultinom(1, " + std::to_string(N) + ", exp(a))); c(lam, a, n) })";
}

// Ranks of lambda and of every weight among `draws` draws thinned by `thin`,
// binned; chi-squared test of uniformity at 0.001 per quantity. The thinning
// must make the draws nearly independent: the trends of the proper prior
// wander slowly, and correlated draws started at the truth give U-shaped
// ranks (order 2 on 5 x 5 knots, with the move or without it: thinning by 10
// fails, by 200 passes).
void expectCalibrated(const Case& c, int thin) {
  const int T = total(c), N = 40, reps = 200, draws = 19, bins = 5;
  std::vector<std::vector<int>> hist(T + 1, std::vector<int>(bins, 0));
  for (int r = 0; r < reps; r++) {
    std::vector<double> sim(1 + 2 * T);
    ASSERT_EQ(testR::evalDoubles(priorDraw(c, N), sim.data(), 1 + 2 * T), 1 + 2 * T);
    const std::vector<double> a(sim.begin() + 1, sim.begin() + 1 + T);
    std::vector<int> n(T);
    double truthSum = 0;
    for (int j = 0; j < T; j++) {
      n[j] = int(sim[1 + T + j]);
      truthSum += std::exp(a[j]);
    }
    // started at the truth: stationary at once
    BiGspline2 G = build(c, {sim[0]}, a);
    int ipars[2] = {N, 0};
    const int overrelax = 0;
    std::vector<int> below(T + 1, 0);
    GetRNGstate();
    for (int d = 0; d < draws * thin; d++) {
      G.update_alla_lambdaBi(ipars, n.data(), &overrelax);
      if (d % thin != thin - 1) continue;
      below[0] += G.lambda()[0] < sim[0];
      for (int j = 0; j < T; j++)
        below[1 + j] += G.expa()[j] / G.sumexpa() < std::exp(a[j]) / truthSum;
    }
    PutRNGstate();
    for (int q = 0; q <= T; q++) hist[q][below[q] * bins / (draws + 1)]++;
  }
  for (int q = 0; q <= T; q++) {
    double chi2 = 0.0;
    const double e = double(reps) / bins;
    for (int b = 0; b < bins; b++) chi2 += (hist[q][b] - e) * (hist[q][b] - e) / e;
    EXPECT_LT(chi2, Rf_qchisq(0.999, bins - 1, 1, 0))
        << "order " << c.order << (c.proper ? " proper" : "")
        << (q ? ", weight " + std::to_string(q - 1) : ", lambda") << ": counts " << hist[q][0]
        << " " << hist[q][1] << " " << hist[q][2] << " " << hist[q][3] << " " << hist[q][4];
  }
}

}  // namespace

// Within four standard errors of the difference, for every quantity.
TEST(BiGsplineLambdaMove, AgreesWithMetropolisOnTheChainsTarget) {
  const std::vector<int> counts{1, 3, 2, 4, 9, 3, 2, 6, 5, 1, 2, 1, 0, 1, 0};
  const std::vector<int> counts2{0, 1, 3, 2, 0, 1, 4, 9, 3, 1, 2, 6, 5, 1, 0,
                                 2, 1, 0, 1, 0, 0, 1, 0, 0, 0};
  const Case cases[] = {{1, 2, 1, false, true}, {1, 2, 1, false, false}, {2, 2, 2, true, true}};
  testR::eval("set.seed(77)");
  GetRNGstate();
  for (const Case& c : cases) {
    Target P(c, c.K1 == 2 ? counts2 : counts);
    const testR::Moments ref = testR::batchMeans(metropolis(P, 20000, 20));
    const testR::Moments s = testR::batchMeans(sweeps(P, 20000));
    for (size_t j = 0; j < ref.mean.size(); j++)
      EXPECT_LE(std::fabs(s.mean[j] - ref.mean[j]),
                4 * std::sqrt(s.se[j] * s.se[j] + ref.se[j] * ref.se[j]))
          << (c.equal ? "shared" : "per margin") << ", quantity " << j << ": " << s.mean[j]
          << " vs " << ref.mean[j];
  }
  PutRNGstate();
}

TEST(BiGsplineLambdaMove, CalibratedWithASharedLambda) {
  testR::eval("set.seed(5151)");
  expectCalibrated({1, 1, 1, false, true}, 25);
}

TEST(BiGsplineLambdaMove, CalibratedUnderTheProperPrior) {
  if (!std::getenv("MORVEX_VALIDATE")) GTEST_SKIP() << "slow: set MORVEX_VALIDATE=1";
  testR::eval("set.seed(5151)");
  expectCalibrated({2, 2, 2, true, true}, 200);
}
