// The univariate G-spline as random-effect distribution: why the block
// update of (lambda, a) takes only order 1 there, mixture moments from
// log-weights whose exponentials overflow or vanish, and adaptive-rejection
// draws whose envelope loses a tangent intersection to rounding.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/returnR.h"
#include "dist/ars.h"
#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "gspline/mcmc_Gspline2.h"
#include "test_Gspline2_fixture.h"

using gsTest::Args;
using gsTest::seeded;

TEST(Gspline2BlockRE, AllClustersOnOneKnotLetHigherOrdersDriftWithoutBound) {
  // Once the G-spline has (nearly) collapsed onto one knot, the allocations
  // all go there; the log-weights' full conditional is then flat along the
  // quadratic trends an order-3 penalty leaves free, and the block moves
  // follow them until the exponentials overflow. Order 1 penalises every
  // direction the mean constraint leaves, so its moves stay bounded.
  const int K = 7, L = 2 * K + 1;
  std::vector<int> counts(L, 0);
  counts[K] = 200;
  struct Case {
    int order;
    bool bounded;
  } cases[] = {{1, true}, {3, false}};
  for (const Case& c : cases) {
    Args g(K, c.order, {}, 5.0);
    g.type(gsplineCommon::Block_).prior(0);
    Gspline2 G = g.build();
    int ipars[2] = {200, 0};
    const int overrelax = 0;
    double top = 0.0;
    seeded(11, [&] {
      for (int it = 0; it < 2000; it++) {
        G.update_alla_lambda1(ipars, counts.data(), &overrelax);
        top = std::max(top, *std::max_element(G.a(0), G.a(0) + L));
      }
    });
    if (c.bounded)
      EXPECT_LT(top, 20.0) << "order " << c.order;
    else
      EXPECT_GT(top, 115.0) << "order " << c.order;  // beyond the guarded exponential
    // the moments stay finite either way
    G.gMoments();
    EXPECT_TRUE(R_FINITE(G.gMean()[0]) && R_FINITE(G.gVar()[0])) << "order " << c.order;
  }
}

TEST(Gspline2BlockRE, MomentsFromOverflowingOrVanishingExponentials) {
  // Knots -3..3 (0.5 apart), sigma 0.3. The block update bounds the
  // exponentials only at exp(115); the moments take the weights relative to
  // the largest log-weight, as the reference below does in R.
  struct Case {
    std::vector<double> a;
  } cases[] = {
      {{0, 0, 0, 200, 0, 0, 0}},             // one exponential overflows
      {{0, 150, 0, 0, 0, 150, 0}},           // two equal ones overflow
      {{-1, 130, 129, 0, -5, 120, 0}},       // several, unequal
      {{-800, -801, -799, -800, -850, -900, -805}},  // all vanish
  };
  for (const Case& c : cases) {
    for (int type : {gsplineCommon::Slice_, gsplineCommon::Block_}) {
      Args g(3, 1, c.a, 1.0);
      g.type(type);
      Gspline2 G = g.build();
      G.gMoments();
      const std::string av = testR::rvec(c.a.data(), 7);
      double ref[2];
      testR::evalDoubles("a <- " + av + "; w <- exp(a - max(a)); w <- w / sum(w); mu <- 0.5 * (-3:3); "
                         "m <- sum(w * mu); c(m, 0.09 + sum(w * (mu - m)^2))",
                         ref, 2);
      EXPECT_NEAR(G.gMean()[0], ref[0], 1e-13) << av << ", type " << type;
      EXPECT_NEAR(G.gVar()[0], ref[1], 1e-13) << av << ", type " << type;
    }
  }
}

TEST(Gspline2BlockRE, MomentsOfOrdinaryWeightsAreUnchanged) {
  // the plain sums, bit for bit, wherever the total of the exponentials is finite
  const std::vector<double> a = {-2.5, -1, 0.3, 1.2, 0.1, -0.7, 63.9};
  Args g(3, 2, a, 1.0);
  Gspline2 G = g.build();
  G.gMoments();
  double num = 0.0, total = 0.0;
  for (int j = 0; j < 7; j++) {
    num += G.expa(0)[j] * G.knots(0)[j];
    total += G.expa(0)[j];
  }
  const double mean = num / total;
  double var = 0.0;
  for (int j = 0; j < 7; j++) var += G.expa(0)[j] * (G.knots(0)[j] - mean) * (G.knots(0)[j] - mean);
  EXPECT_EQ(G.gMean()[0], mean);
  EXPECT_EQ(G.gVar()[0], 0.09 + var / total);
}

TEST(Gspline2BlockRE, LostTangentIntersectionFallsBackToSlicing) {
  // A very peaked full conditional (prior precision ~3000, N = 2e8): now and
  // then a candidate lands so close to an abscissa that rounding puts the
  // tangents' intersection outside the two points (the sampler's code 7).
  // The conditional is log-concave, so slicing gives the draw instead of
  // ending the run.
  const double pars[4] = {2.2856711164758736, 3016.4691449977081, 9.5271459957162925,
                          290.51661258222606};
  const int ipars[2] = {200000000, 7000000}, ia = 0, dim = 1, type = gsplineCommon::ARSmode_;
  const double a = 2.2856;
  int lost = 0;
  seeded(1, [&] {
    for (int rep = 0; rep < 20000; rep++) {
      double abscis[3], h[3], hp[3], rw[gsplineCommon::kArsRwork], newa;
      int iw[gsplineCommon::kArsIwork];
      mcmc_Gspline2::find_eval_abscis(abscis, h, hp, &ia, &dim, &a, pars, ipars);
      int ns = gsplineCommon::kArsNs, m = gsplineCommon::kArsM, lb = 0, ub = 0, ifault = 0;
      double emax = gsplineCommon::kArsEmax, xlb = 0.0, xub = 0.0;
      initial_(&ns, &m, &emax, abscis, h, hp, &lb, &xlb, &ub, &xub, &ifault, iw, rw);
      ASSERT_EQ(ifault, 0);
      const int code =
          mcmc_Gspline2::ars_draws(&newa, iw, rw, mcmc_Gspline2::full_a_logdens, pars, ipars);
      if (code == 7) lost++;
    }
  });
  EXPECT_GT(lost, 0);
  seeded(1, [&] {
    for (int rep = 0; rep < 20000; rep++) {
      double abscis[3], h[3], hp[3], rw[gsplineCommon::kArsRwork], newa = R_NaN;
      int iw[gsplineCommon::kArsIwork];
      mcmc_Gspline2::find_eval_abscis(abscis, h, hp, &ia, &dim, &a, pars, ipars);
      mcmc_Gspline2::sample_a_by_ARS(&newa, abscis, h, hp, rw, iw, &ia, &dim, &a, pars, ipars,
                                     &type);
      ASSERT_TRUE(std::fabs(newa - pars[0]) < 1.0) << "rep " << rep << ", draw " << newa;
    }
  });
}

TEST(Gspline2Reference, AContinuedChainFindsTheCurrentReference) {
  // The updates hold the current reference's log-weight at exactly 0; a
  // continued chain is built with the reference it started from.
  struct Case {
    std::vector<double> a;
    int order, ident, given, expected;
  } cases[] = {
      {{-3, -1, 0, -2, -4}, 2, 1, 0, 0},     // the given one is 0: kept
      {{-3, 0, -0.5, -2, -4}, 2, 1, 0, -1},  // moved to knot -1
      {{0, -1, -0.5, 0, -4}, 1, 1, 0, 1},    // two zeros: the last
      {{-3, 0, -0.5, -2, -4}, 0, 1, 0, 0},   // order 0: the reference never moves
      {{-3, 0, -0.5, -2, -4}, 2, 0, 0, 0},   // mean constraint: no reference
      {{-3, -1, -0.5, -2, -4}, 2, 1, 0, 0},  // no zero: kept
  };
  for (const Case& c : cases) {
    Args g(2, c.order, c.a, 1.0);
    g.ident(c.ident, c.given);
    Gspline2 G = g.build();
    EXPECT_EQ(G.aReference()[0], c.expected) << testR::rvec(c.a.data(), 5) << ", order " << c.order;
  }
}
