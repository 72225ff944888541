// The joint move of lambda with the log-weights (on top of lambda's Gibbs draw
// and the one-at-a-time log-weight updates) leaves the posterior invariant:
// simulation-based calibration with the allocations' counts drawn from the
// prior, for the orders and constraints whose trends the move keeps (order 0
// with the reference, order 1, orders 2 and 3 under the proper prior).
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <string>
#include <vector>

#include "batchMeans.h"
#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "test_Gspline2_fixture.h"

using gsTest::Args;

namespace {

struct Case {
  int order, ident, update;
  bool proper;
};

// lambda from gamma(shape + 1/2, rate), the prior the Gibbs draw is exact for,
// then the log-weights from their prior given lambda (penalised component, and the
// proper prior's trends of precision kappa = 1/(9 L); order 0: independent
// N(0, 1/lambda) but the reference, 0), then N allocations' counts.
std::string priorDraw(const Case& c, int L, int N, double shape, double rate) {
  const std::string l = std::to_string(L);
  return "local({ L <- " + l + "; k <- " + std::to_string(c.order) +
         "; lam <- rgamma(1, " + std::to_string(shape + 0.5) + ", " + std::to_string(rate) +
         "); if (k == 0) { a <- rnorm(L) / sqrt(lam); a[(L + 1) / 2] <- 0 } else {"
         "  D <- diff(diag(L), differences = k); e <- eigen(crossprod(D), symmetric = TRUE);"
         "  a <- drop(e$vectors[, 1:(L - k)] %*% (rnorm(L - k) / sqrt(lam * e$values[1:(L - k)])));"
         "  if (" + std::string(c.proper ? "TRUE" : "FALSE") + " && k > 1) {"
         "    U <- qr.Q(qr(cbind(1, poly(seq_len(L), k - 1))))[, -1, drop = FALSE];"
         "    a <- a + drop(U %*% rnorm(k - 1, 0, 3 * sqrt(L))) } };"
         " n <- drop(rmultinom(1, " + std::to_string(N) + ", exp(a))); c(lam, exp(a) / sum(exp(a)), n) })";
}

// Ranks of lambda and of every weight among `draws` posterior draws thinned by
// `thin`, binned; chi-squared test of uniformity at 0.001 per quantity.
void expectCalibrated(const Case& c) {
  const int K = 3, L = 2 * K + 1, N = 30, reps = 300, draws = 19, thin = 25, burn = 0, bins = 5;
  const double shape = 2.0, rate = 0.2;
  std::vector<std::vector<int>> hist(L + 1, std::vector<int>(bins, 0));
  for (int r = 0; r < reps; r++) {
    std::vector<double> sim(1 + 2 * L);
    ASSERT_EQ(testR::evalDoubles(priorDraw(c, L, N, shape, rate), sim.data(), 1 + 2 * L),
              1 + 2 * L);
    std::vector<int> n(L);
    for (int j = 0; j < L; j++) n[j] = int(sim[1 + L + j]);
    // started at the truth (under the chain's constraint): stationary at once
    std::vector<double> a(L);
    double shift = 0.0;
    for (int j = 0; j < L; j++) a[j] = std::log(sim[1 + j]);
    if (c.ident == gsplineCommon::Reference_) {
      shift = a[K];
    } else {
      for (int j = 0; j < L; j++) shift += a[j] / L;
    }
    for (double& x : a) x -= shift;
    Args g(K, c.order + (c.proper ? gsplineCommon::kNullSpaceCode : 0), a, sim[0]);
    g.type(c.update).ident(c.ident).lambdaMove(true);
    g.lambdaPriorPar = {shape, rate};
    Gspline2 G = g.build();
    int ipars[2] = {N, 0};
    const int overrelax = 0;
    std::vector<int> below(L + 1, 0);
    GetRNGstate();
    for (int d = -burn; d < draws * thin; d++) {
      G.update_alla_lambda1(ipars, n.data(), &overrelax);
      if (d < 0 || d % thin != thin - 1) continue;
      below[0] += G.lambda()[0] < sim[0];
      for (int j = 0; j < L; j++) below[1 + j] += G.expa(0)[j] / G.sumexpa()[0] < sim[1 + j];
    }
    PutRNGstate();
    for (int q = 0; q <= L; q++) hist[q][below[q] * bins / (draws + 1)]++;
  }
  for (int q = 0; q <= L; q++) {
    double chi2 = 0.0;
    const double e = double(reps) / bins;
    for (int b = 0; b < bins; b++) chi2 += (hist[q][b] - e) * (hist[q][b] - e) / e;
    EXPECT_LT(chi2, Rf_qchisq(0.999, bins - 1, 1, 0))
        << "order " << c.order << (c.proper ? " proper" : "") << ", ident " << c.ident
        << ", update " << c.update << (q ? ", weight " + std::to_string(q - 1) : ", lambda");
  }
}

// The joint posterior of (log lambda, centred a) given counts n, order 1 or 2
// (order 2 under the proper prior: its linear trend has precision 1/(9 L)),
// lambda under gamma(shape + 1/2, rate).
struct JointPosterior {
  std::vector<int> n;
  int order;
  double shape, rate;
  double logdens(double logLambda, const std::vector<double>& a) const {
    const int L = int(a.size()), N = sum(n);
    const double lambda = std::exp(logLambda);
    double top = a[0], s = 0.0, lin = 0.0;
    for (double x : a) top = x > top ? x : top;
    for (int j = 0; j < L; j++) {
      s += std::exp(a[j] - top);
      lin += n[j] * a[j];
    }
    std::vector<double> d(a);
    for (int r = 1; r <= order; r++)
      for (int j = 0; j < L - r; j++) d[j] = d[j + 1] - d[j];
    double q = 0.0;
    for (int j = 0; j < L - order; j++) q += d[j] * d[j];
    double trend = 0.0, unit = 0.0;  // coefficient on the unit linear trend
    for (int j = 0; j < L; j++) {
      trend += (j - 0.5 * (L - 1)) * a[j];
      unit += (j - 0.5 * (L - 1)) * (j - 0.5 * (L - 1));
    }
    const double kappa = order == 2 ? 1.0 / (9.0 * L) : 0.0;
    return (shape + 0.5 + 0.5 * (L - order)) * logLambda - rate * lambda + lin -
           N * (top + std::log(s)) - 0.5 * lambda * q - 0.5 * kappa * trend * trend / unit;
  }
  static int sum(const std::vector<int>& v) {
    int t = 0;
    for (int x : v) t += x;
    return t;
  }
};

// Random-walk Metropolis on (log lambda, a_0..a_{L-2}), a_{L-1} = minus their sum.
std::vector<std::vector<double>> metropolis(const JointPosterior& P, int L, int M, int thin) {
  std::vector<double> x(L + 1, 0.0), prop(L + 1), a(L), b(L);
  auto unpack = [L](const std::vector<double>& v, std::vector<double>* w) {
    double s = 0.0;
    for (int j = 0; j < L - 1; j++) s += (*w)[j] = v[1 + j];
    (*w)[L - 1] = -s;
  };
  x[0] = std::log(5.0);
  unpack(x, &a);
  double cur = P.logdens(x[0], a);
  std::vector<std::vector<double>> out;
  for (int it = 0; it < M * thin; it++) {
    for (int j = 0; j <= L; j++) prop[j] = x[j] + (j ? 0.3 : 0.6) * norm_rand();
    unpack(prop, &b);
    const double lp = P.logdens(prop[0], b);
    if (std::log(unif_rand()) < lp - cur) {
      x = prop;
      a = b;
      cur = lp;
    }
    if (it % thin == thin - 1) {
      out.push_back({x[0]});
      out.back().insert(out.back().end(), a.begin(), a.end());
    }
  }
  return out;
}

std::vector<std::vector<double>> sweeps(const JointPosterior& P, int K, int M) {
  Args g(K, P.order + (P.order == 2 ? gsplineCommon::kNullSpaceCode : 0), {}, 5.0);
  g.lambdaMove(true);
  g.lambdaPriorPar = {P.shape, P.rate};
  Gspline2 G = g.build();
  const int L = 2 * K + 1;
  int ipars[2] = {JointPosterior::sum(P.n), 0};
  const int overrelax = 0;
  std::vector<std::vector<double>> out;
  for (int it = 0; it < 500 + M; it++) {
    G.update_alla_lambda1(ipars, P.n.data(), &overrelax);
    if (it < 500) continue;
    out.push_back({std::log(G.lambda()[0])});
    out.back().insert(out.back().end(), G.a(0), G.a(0) + L);
  }
  return out;
}

}  // namespace

// With the counts fixed: E log lambda and E a against random-walk Metropolis on
// the same posterior, within four standard errors of the difference.
TEST(GsplineLambdaMove, AgreesWithMetropolisOnTheJointPosterior) {
  const JointPosterior cases[] = {{{2, 9, 14, 8, 3}, 1, 2.0, 0.2}, {{1, 5, 16, 10, 4}, 2, 2.0, 0.2}};
  testR::eval("set.seed(99)");
  GetRNGstate();
  for (const JointPosterior& P : cases) {
    const int L = int(P.n.size());
    const testR::Moments ref = testR::batchMeans(metropolis(P, L, 40000, 25));
    const testR::Moments s = testR::batchMeans(sweeps(P, (L - 1) / 2, 40000));
    for (int j = 0; j <= L; j++)
      EXPECT_LE(std::fabs(s.mean[j] - ref.mean[j]),
                4 * std::sqrt(s.se[j] * s.se[j] + ref.se[j] * ref.se[j]))
          << "order " << P.order << (j ? ", a[" + std::to_string(j - 1) + "]" : ", log lambda")
          << ": " << s.mean[j] << " vs " << ref.mean[j];
  }
  PutRNGstate();
}

TEST(GsplineLambdaMove, CalibratedForEveryOrderAndConstraint) {
  using namespace gsplineCommon;
  const Case cases[] = {{0, Reference_, Slice_, false},
                        {1, Mean_, Slice_, false},
                        {2, Reference_, ARSmode_, true},
                        {3, Mean_, Slice_, true},
                        {3, Mean_, ARSquantile_, true}};
  testR::eval("set.seed(4242)");
  for (const Case& c : cases) expectCalibrated(c);
}
