// The Metropolis-Hastings update of (lambda, a): decisions at non-finite log
// acceptance ratios and the random numbers they use.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <limits>
#include <vector>

#include "embeddedR.h"
#include "gmrf/GMRF.h"
#include "gmrf/GMRF_Gspline.h"
#include "gmrf/GMRF_Gspline_Util.h"

namespace {

struct Chain {
  int K = 4, order = 1, constraint = 0, iref = 1, n = 14, prior = 1, scaleProposal = 1;
  std::vector<int> N{3, 5, 2, 4}, D = std::vector<int>(2);
  std::vector<double> a{0.2, -0.4, -0.1, 0.3}, expa = std::vector<double>(4),
                      w = std::vector<double>(4), Da = std::vector<double>(4),
                      Qa = std::vector<double>(4), Q = std::vector<double>(10), work;
  double lambda = 2, sumexpa = 0, minw = 0, penalty = 0, eps = 1e-6, scalePar[6];
  double lambdaPrior[2];

  Chain(double shape, double rate) : lambdaPrior{shape, rate} {
    diff_operator(D.data(), &order);
    Q_matrix(Q.data(), &order, &K);
    GMRF::dscale_norm_const(2.0, scalePar);
    work.assign(GMRF_Gspline::workLength_update(K), 0.0);
    GMRF_Gspline_Util::update4_ll12(expa.data(), &sumexpa, Da.data(), &penalty, Qa.data(),
                                    w.data(), &minw, a.data(), &order, D.data(), &K);
  }
  int step() {
    int accept = -1;
    GMRF_Gspline::update(&accept, a.data(), &lambda, expa.data(), &sumexpa, w.data(), &minw,
                         Da.data(), Qa.data(), &penalty, work.data(), nullptr, nullptr, N.data(),
                         &prior, lambdaPrior, scalePar, Q.data(), &order, D.data(), &eps,
                         &constraint, &iref, &K, &n, &scaleProposal);
    return accept;
  }
};

}  // namespace

// rate = +Inf makes log R = -Inf for a scale factor above 1 and +Inf below:
// the second must be accepted.
TEST(GMRFGsplineUpdate, InfiniteLogRatioAcceptsAndMinusInfiniteRejects) {
  Chain c(1.0, std::numeric_limits<double>::infinity());
  testR::eval("set.seed(21)");
  GetRNGstate();
  int accepted = 0;
  for (int i = 0; i < 200; i++) {
    const double before = c.lambda;
    const int acc = c.step();
    if (acc) {
      accepted++;
      EXPECT_LT(c.lambda, before);
    } else {
      EXPECT_EQ(c.lambda, before);
    }
  }
  PutRNGstate();
  EXPECT_GT(accepted, 20);
}

// A NaN log ratio rejects without a draw for the decision: the update uses
// one uniform (the scale factor) and K - 1 normals (the proposal), no more.
TEST(GMRFGsplineUpdate, NaNLogRatioRejectsAndDrawsNothingMore) {
  Chain c(std::numeric_limits<double>::quiet_NaN(), 1.0);
  const std::vector<double> a0 = c.a, w0 = c.w, Qa0 = c.Qa;
  const double lambda0 = c.lambda, sum0 = c.sumexpa, pen0 = c.penalty;
  testR::eval("set.seed(22)");
  GetRNGstate();
  EXPECT_EQ(c.step(), 0);
  const double next = unif_rand();
  PutRNGstate();
  double expected;
  testR::evalDoubles("set.seed(22); runif(1); rnorm(3); runif(1)", &expected, 1);
  EXPECT_EQ(next, expected);
  EXPECT_EQ(c.a, a0);
  EXPECT_EQ(c.w, w0);
  EXPECT_EQ(c.Qa, Qa0);
  EXPECT_EQ(c.lambda, lambda0);
  EXPECT_EQ(c.sumexpa, sum0);
  EXPECT_EQ(c.penalty, pen0);
}
