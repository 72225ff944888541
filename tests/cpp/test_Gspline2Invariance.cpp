// With the allocations fixed, every update of the log-weights leaves their
// exact posterior invariant: long runs of each update type agree with an
// independent random-walk Metropolis run on the same posterior within four
// batch-means standard errors. With lambda sampled, simulation-based
// calibration of lambda and of the weights (slow: MORVEX_VALIDATE=1).
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "batchMeans.h"
#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "test_Gspline2_fixture.h"

using gsTest::Args;

namespace {

// Posterior of centred log-weights given counts n: sum n_j a_j - N log sum
// exp(a_j) - lambda/2 sum (Delta^k a)^2.
struct Posterior {
  std::vector<int> n;
  int N, order;
  double lambda;
  double logdens(const std::vector<double>& a) const {
    const int L = int(a.size());
    double m = a[0];
    for (double x : a) m = x > m ? x : m;
    double s = 0.0, lin = 0.0;
    for (int j = 0; j < L; j++) {
      s += std::exp(a[j] - m);
      lin += n[j] * a[j];
    }
    std::vector<double> d(a);
    for (int r = 1; r <= order; r++)
      for (int j = 0; j < L - r; j++) d[j] = d[j + 1] - d[j];
    double q = 0.0;
    for (int j = 0; j < L - order; j++) q += d[j] * d[j];
    return lin - N * (m + std::log(s)) - 0.5 * lambda * q;
  }
};

// Random-walk Metropolis on a_0..a_{L-2}, a_{L-1} = minus their sum.
std::vector<std::vector<double>> metropolis(const Posterior& P, int L, int M, int thin,
                                            double step) {
  std::vector<double> a(L, 0.0), prop(L);
  double cur = P.logdens(a);
  std::vector<std::vector<double>> out;
  for (int it = 0; it < M * thin; it++) {
    double s = 0.0;
    for (int j = 0; j < L - 1; j++) {
      prop[j] = a[j] + step * norm_rand();
      s += prop[j];
    }
    prop[L - 1] = -s;
    const double lp = P.logdens(prop);
    if (std::log(unif_rand()) < lp - cur) {
      a = prop;
      cur = lp;
    }
    if (it % thin == thin - 1) out.push_back(a);
  }
  return out;
}

std::vector<std::vector<double>> gibbs(const Posterior& P, int K, int type, int overrelax,
                                       int M) {
  Args g(K, P.order, {}, P.lambda);
  g.prior(0).type(type);
  Gspline2 G = g.build();
  const int L = 2 * K + 1;
  int ipars[2] = {P.N, 0};
  std::vector<std::vector<double>> out;
  for (int it = 0; it < 500 + M; it++) {
    G.update_alla_lambda1(ipars, P.n.data(), &overrelax);
    if (it >= 500) out.emplace_back(G.a(0), G.a(0) + L);
  }
  return out;
}

}  // namespace

TEST(Gspline2Invariance, EveryUpdateTypeSamplesTheExactPosterior) {
  struct Fixture {
    int K;
    Posterior P;
  } fixtures[] = {
      {2, {{3, 10, 15, 6, 1}, 35, 2, 0.5}},
      {4, {{0, 2, 5, 11, 14, 9, 4, 1, 0}, 46, 3, 0.3}},
  };
  struct Update {
    int type, overrelax;
  } updates[] = {{0, 0}, {0, 1}, {1, 0}, {2, 0}, {3, 0}};
  testR::eval("set.seed(2024)");
  GetRNGstate();
  for (const Fixture& f : fixtures) {
    const int L = 2 * f.K + 1;
    const testR::Moments ref = testR::batchMeans(metropolis(f.P, L, 40000, 25, 0.35));
    for (const Update& u : updates) {
      const testR::Moments s = testR::batchMeans(gibbs(f.P, f.K, u.type, u.overrelax, 20000));
      for (int j = 0; j < L; j++) {
        const double tol = 4 * std::sqrt(s.se[j] * s.se[j] + ref.se[j] * ref.se[j]);
        EXPECT_LE(std::fabs(s.mean[j] - ref.mean[j]), tol)
            << "L = " << L << ", type " << u.type << (u.overrelax ? " (overrelaxed)" : "")
            << ", a[" << j << "]: " << s.mean[j] << " vs " << ref.mean[j];
      }
    }
  }
  PutRNGstate();
}

// Simulation-based calibration with lambda sampled: lambda from its prior
// (gamma with shape + 1/2, the prior the smoothing update is exact for), the
// centred log-weights from their first-order prior given lambda, counts from
// the weights; the ranks of the true lambda and weights among thinned
// posterior draws are uniform.
TEST(Gspline2Invariance, CalibrationWithLambdaSampled) {
  if (!std::getenv("MORVEX_VALIDATE")) GTEST_SKIP() << "slow: set MORVEX_VALIDATE=1";
  const int K = 2, L = 5, order = 1, reps = 400, draws = 99, thin = 10, burn = 200, N = 30;
  const double shape = 2.0, rate = 1.0;
  const int bins = 10;
  struct Type {
    int type;
    std::vector<std::vector<int>> hist;
  } types[] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  testR::eval("set.seed(77)");
  for (Type& t : types) {
    t.hist.assign(L + 1, std::vector<int>(bins, 0));
    for (int r = 0; r < reps; r++) {
      // prior draw in R: lambda, then a ~ N(0, (lambda Q)^+) centred, then counts
      double sim[1 + 5 + 5];
      testR::evalDoubles(
          "lam <- rgamma(1, " + std::to_string(shape + 0.5) + ", " + std::to_string(rate) +
              "); D <- diff(diag(5)); Q <- crossprod(D); e <- eigen(Q, symmetric = TRUE); "
              "z <- rnorm(4) / sqrt(lam * e$values[1:4]); a <- drop(e$vectors[, 1:4] %*% z); "
              "n <- drop(rmultinom(1, " + std::to_string(N) + ", exp(a))); c(lam, a, n)",
          sim, 11);
      std::vector<int> n(L);
      for (int j = 0; j < L; j++) n[j] = int(sim[6 + j]);
      double wTrue[L], total = 0.0;
      for (int j = 0; j < L; j++) total += std::exp(sim[1 + j]);
      for (int j = 0; j < L; j++) wTrue[j] = std::exp(sim[1 + j]) / total;
      // started away from the truth, burnt in, thinned
      Args g(K, order, {}, 1.0);
      g.type(t.type);
      g.lambdaPriorPar = {shape, rate};
      Gspline2 G = g.build();
      int ipars[2] = {N, 0};
      const int overrelax = 0;
      GetRNGstate();
      std::vector<int> below(L + 1, 0);
      for (int d = -burn; d < draws * thin; d++) {
        G.update_alla_lambda1(ipars, n.data(), &overrelax);
        if (d < 0 || d % thin != thin - 1) continue;
        below[0] += G.lambda()[0] < sim[0];
        for (int j = 0; j < L; j++) below[1 + j] += G.expa(0)[j] / G.sumexpa()[0] < wTrue[j];
      }
      PutRNGstate();
      for (int q = 0; q <= L; q++) t.hist[q][below[q] * bins / (draws + 1)]++;
    }
    // chi-squared test of uniform ranks, 9 degrees of freedom, at 0.001
    for (int q = 0; q <= L; q++) {
      double chi2 = 0.0;
      const double e = double(reps) / bins;
      for (int b = 0; b < bins; b++) chi2 += (t.hist[q][b] - e) * (t.hist[q][b] - e) / e;
      EXPECT_LT(chi2, Rf_qchisq(0.999, bins - 1, 1, 0))
          << "type " << t.type << (q ? ", weight " + std::to_string(q - 1) : ", lambda");
    }
  }
}
