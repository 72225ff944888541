// Updates of the univariate G-spline: the sweep order, the smoothing
// parameter and the allocations against plain R, the constraints, and the
// faults the updates mend.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/guardedExp.h"
#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "gspline/mcmc_Gspline2.h"
#include "gspline/util_Gspline2.h"
#include "dist/ars.h"
#include "test_Gspline2_fixture.h"

using gsTest::Args;
using gsTest::seeded;

namespace {

// The object's invariants: exponentials guarded (held at 64), their exact
// total, and after a complete update the penalty of the current log-weights.
void expectInvariants(Gspline2& G, const std::string& at, bool complete = true) {
  const int L = G.total_length();
  double sum = 0.0;
  for (int j = 0; j < L; j++) {
    const double a = G.a(0)[j];
    // A failed ASSERT returns from this helper only and the calling test goes on, so the text in
    // at is what ties a message to its sampler type or sweep.
    ASSERT_TRUE(R_FINITE(a)) << at;
    ASSERT_LE(a, gsplineCommon::kMaxLogWeight) << at;
    const double e = a >= gsplineCommon::kMaxLogWeight ? gsplineCommon::kExpMaxLogWeight
                                                      : guardedExp(a);
    EXPECT_EQ(G.expa(0)[j], e) << at << ", j = " << j << ", a = " << a;
    sum += G.expa(0)[j];
  }
  EXPECT_NEAR(G.sumexpa()[0], sum, 1e-12 * sum) << at;
  // Tests that run update_a1 alone pass false: one log-weight has changed by then, while the
  // stored penalty may still belong to the old ones.
  if (!complete) return;
  double p;
  const int L2 = L;
  G.penalty(&p, G.a(0), G.order(), &L2);
  EXPECT_NEAR(G.penalty()[0], p, 1e-10 * (1 + std::fabs(p))) << at;
}

}  // namespace

// G takes one sweep through update_alla_lambda1, while its copy H is led by hand through
// updateLambda and then update_a1 in the expected order, both from the same seed. An update uses
// the neighbours as they stand and takes the next random numbers, so another visiting order would
// give other values.
TEST(Gspline2Sweep, VisitsTheLogWeightsInPassesOfOrderPlusOne) {
  // order 2, K = 4: -4, -1, 2, then -3, 0, 3, then -2, 1, 4
  const int order[9] = {-4, -1, 2, -3, 0, 3, -2, 1, 4};
  // The counts sum to 46, the total in ipars[0]; ipars[1] is set to the count of the log-weight
  // being updated. For ia = -3 this is counts[1] = 3.
  const int counts[9] = {1, 3, 6, 9, 12, 8, 5, 2, 0};
  for (int type : {0, 1, 2}) {
    Gspline2 G = Args(4, 2, {-1.0, -0.5, 0.1, 0.4, 0.6, 0.3, 0.0, -0.6, -1.2}, 2.0)
                     .type(type)
                     .build();
    Gspline2 H(G);
    int ipars[2] = {46, 0};
    const int overrelax = 0;
    seeded(21, [&] { G.update_alla_lambda1(ipars, counts, &overrelax); });
    seeded(21, [&] {
      H.updateLambda();
      for (int ia : order) {
        ipars[1] = counts[ia + 4];
        H.update_a1(H.a(0) + ia + 4, H.expa(0) + ia + 4, H.abscis(0) + 3 * (ia + 4), &ia,
                    ipars, &overrelax);
      }
    });
    // update_alla_lambda1 ends by centring under _Mean_, which the single calls on H do not do, so
    // the mean of H is subtracted before comparing. The rounding of that mean is why the
    // log-weights get a tolerance while lambda must agree exactly.
    double mean = 0.0;
    for (int j = 0; j < 9; j++) mean += H.a(0)[j] / 9;
    EXPECT_EQ(G.lambda()[0], H.lambda()[0]);
    for (int j = 0; j < 9; j++)
      EXPECT_NEAR(G.a(0)[j], H.a(0)[j] - mean, 1e-13) << "type " << type << ", j = " << j;
    expectInvariants(G, "type " + std::to_string(type));
    double m0 = 0.0;
    for (int j = 0; j < 9; j++) m0 += G.a(0)[j];
    EXPECT_NEAR(m0, 0.0, 1e-13);
  }
}

TEST(Gspline2Lambda, GammaAndSDUnifDrawsAsInR) {
  // nine log-weights, order 3, penalty -2: gamma with shape 4.5, rate 2.005
  Gspline2 G = Args(4, 3, {0, 0, 0, 0, 0, 0, 0, 0, 2}).build();
  // Only the last third-order difference is non-zero: 2 - 3 * 0 + 3 * 0 - 0 = 2, which gives -0.5
  // * 2^2 = -2. The gamma rate below is the prior's 0.005 plus 2.
  ASSERT_EQ(G.penalty()[0], -2.0);
  seeded(3, [&] { G.updateLambda(); });
  double ref;
  testR::evalDoubles("set.seed(3); rgamma(1, shape = 4.5, rate = 2.005)", &ref, 1);
  EXPECT_EQ(G.lambda()[0], ref);

  // _SDUnif_ with S = 1: shape 3, rate 2, truncated to lambda > 1
  Args u(4, 3, {0, 0, 0, 0, 0, 0, 0, 0, 2});
  u.prior(2);
  u.lambdaPriorPar = {1.0};
  Gspline2 U = u.build();
  seeded(4, [&] { U.updateLambda(); });
  // R builds the truncated draw by inversion: F is the mass at or below 1, one uniform is
  // stretched onto (F, 1), and qgamma maps it back, so the result lies above 1. The tolerance
  // below allows for rounding on the way through F.
  testR::evalDoubles("set.seed(4); F <- pgamma(1, 3, rate = 2); "
                     "qgamma(F + runif(1) * (1 - F), 3, rate = 2)",
                     &ref, 1);
  EXPECT_NEAR(U.lambda()[0], ref, 1e-14 * ref);
  EXPECT_GT(U.lambda()[0], 1.0);

  // fixed: nothing drawn
  Args f(4, 3);
  f.prior(0);
  Gspline2 F = f.build();
  double next;
  // The uniform taken right after updateLambda must be the first one of seed 5, which shows that a
  // fixed lambda uses up no random numbers.
  seeded(5, [&] {
    F.updateLambda();
    next = unif_rand();
  });
  testR::evalDoubles("set.seed(5); runif(1)", &ref, 1);
  EXPECT_EQ(next, ref);
  EXPECT_EQ(F.lambda()[0], 1.0);
}

TEST(Gspline2Order0, SweepSkipsTheReferenceAndKeepsItAtZero) {
  // order 0, K = 3, reference at knot 1: -3, -2, -1, 0, 2, 3 in turn
  const int order[6] = {-3, -2, -1, 0, 2, 3};
  const int counts[7] = {1, 3, 6, 9, 4, 2, 0};
  for (int type : {0, 2}) {
    Args g(3, 0, {-1.0, -0.5, 0.1, 0.4, 0.0, 0.3, -0.6}, 2.0);
    g.ident(1, 1).type(type);
    Gspline2 G = g.build();
    Gspline2 H(G);
    int ipars[2] = {25, 0};
    const int overrelax = 0;
    seeded(22, [&] { G.update_alla_lambda1(ipars, counts, &overrelax); });
    seeded(22, [&] {
      H.updateLambda();
      for (int ia : order) {
        ipars[1] = counts[ia + 3];
        H.update_a1(H.a(0) + ia + 3, H.expa(0) + ia + 3, H.abscis(0) + 3 * (ia + 3), &ia,
                    ipars, &overrelax);
      }
    });
    EXPECT_EQ(G.lambda()[0], H.lambda()[0]);
    EXPECT_EQ(G.a(0)[4], 0.0);
    EXPECT_EQ(G.aReference()[0], 1);
    // Equality is exact here: the reference is already at 0, so the constraint shifts nothing and
    // no rounding enters, unlike the centring under _Mean_.
    for (int j = 0; j < 7; j++) EXPECT_EQ(G.a(0)[j], H.a(0)[j]) << "type " << type << ", j = " << j;
    expectInvariants(G, "order 0, type " + std::to_string(type));
  }
}

TEST(Gspline2Order0, ReferenceStaysWhenALogWeightPassesTen) {
  // one crowded knot under a weak prior: its log-weight goes far above 10,
  // where the difference orders move the reference to it
  Args g(2, 0, {0.0, 0.0, 0.0, 12.0, 0.0}, 1e-4);
  g.ident(1, 0).prior(0);
  Gspline2 G = g.build();
  const int counts[5] = {0, 0, 0, 100000, 0};
  int ipars[2] = {100000, 0};
  const int overrelax = 0;
  seeded(23, [&] {
    for (int it = 0; it < 20; it++) G.update_alla_lambda1(ipars, counts, &overrelax);
  });
  EXPECT_GT(G.a(0)[3], 10.0);
  // The log-weight at position 3 (knot 1) is above 10, the limit at which identify would move the
  // reference to it. For order 0 the reference must still be knot 0, at position 2, with exactly
  // 0.
  EXPECT_EQ(G.aReference()[0], 0);
  EXPECT_EQ(G.a(0)[2], 0.0);
  expectInvariants(G, "order 0, crowded knot");
}

TEST(Gspline2Order0, PriorMomentsAndLambdaDrawAsInR) {
  const std::vector<double> a = {-1.0, 0.5, 0.0, 2.0, -0.25};
  Args g(2, 0, a, 2.5);
  g.ident(1, 0);
  Gspline2 G = g.build();
  std::vector<double> ref(10);
  // R derives the conditional moments from the full precision matrix Q: five means first, then
  // five precisions, hence the offset 5 below. Q is diagonal for order 0, so each mean is 0 and
  // each precision 2.5, whatever the other log-weights are.
  testR::evalDoubles("a <- " + testR::rvec(a.data(), 5) +
                         "; Q <- 2.5 * diag(5); c(sapply(1:5, function(i) -sum(Q[i, -i] * a[-i]) "
                         "/ Q[i, i]), diag(Q))",
                     ref.data(), 10);
  for (int ia = -2; ia <= 2; ia++) {
    double mu, tau;
    G.full_a_pars1(&mu, &tau, &ia, G.a(0) + ia + 2);
    EXPECT_NEAR(mu, ref[ia + 2], 1e-14) << "mean, ia " << ia;
    EXPECT_NEAR(tau, ref[5 + ia + 2], 1e-14 * ref[5 + ia + 2]) << "precision, ia " << ia;
  }
  // four free log-weights, penalty -2.65625: gamma with shape 4/2 + 1/2 + 1, the
  // exact full conditional under a gamma(1 + 1/2, 0.005) prior
  ASSERT_EQ(G.penalty()[0], -0.5 * (1.0 + 0.25 + 4.0 + 0.0625));
  // The squared log-weights 1, 0.25, 0, 4 and 0.0625 sum to 5.3125, half of which is 2.65625. The
  // reference adds nothing, which leaves four free log-weights: the shape is 4 / 2 + 1.5 = 3.5 and
  // the rate 0.005 + 2.65625 = 2.66125.
  seeded(6, [&] { G.updateLambda(); });
  double r;
  testR::evalDoubles("set.seed(6); rgamma(1, shape = 4 / 2 + 1.5, rate = 0.005 + 2.65625)", &r, 1);
  EXPECT_EQ(G.lambda()[0], r);
}

TEST(Gspline2Lambda, NonPositiveRateIsATrap) {
  Args g(2, 2);
  // The rate is the prior's second parameter minus the penalty, here 0 - 0 = 0, for which no gamma
  // distribution exists.
  g.lambdaPriorPar = {1.0, 0.0};
  Gspline2 G = g.build();  // all log-weights 0: penalty 0
  EXPECT_THROW(seeded(1, [&] { G.updateLambda(); }), returnR);
  EXPECT_STREQ(LastError::message(), "Trap in Gspline2_updateLambda: Gspline2::updateLambda(). "
                                     "Non-positive rate parameter\n\n");
  // The exception leaves seeded before its own PutRNGstate, so the earlier GetRNGstate gets its
  // counterpart here; otherwise the generator state would not be written back to R.
  PutRNGstate();
}

TEST(Gspline2Alloc, DrawsAsInRAndNoneWhenOneComponentIsPossible) {
  const std::vector<double> a = {-0.8, 0.2, 0.9, 0.4, -0.1, -1.5, 0.3};
  Args g(3, 2, a);
  // An inverse variance of 1 / 0.64 means a standard deviation of 0.8. It scales both the knots
  // and the basis width, which is why R below gets the knots 0.8 * 0.5 * (-3:3) and the width 0.8
  // * 0.3.
  g.REInvVar = {1 / 0.64};
  Gspline2 G = g.build();
  const int N = 40;
  std::vector<double> b(N);
  testR::evalDoubles("set.seed(8); rnorm(40, 0.2, 0.9)", b.data(), N);
  const double mean = 0.2;
  std::vector<int> alloc(N, 99);
  MatrixRect<int> counts(1, 7);
  double next;
  seeded(9, [&] {
    util_Gspline2::updateAlloc1(alloc.data(), &counts, &G, b.data(), &mean, N);
    next = unif_rand();
  });
  // The R twin adds the log normal kernel to the log-weight of each knot, keeps the knots within
  // lnull of the largest, and picks the first cumulated weight that reaches a uniform. With one
  // candidate it draws nothing. The final - K - 1 turns R's positions 1..7 into knot numbers
  // -3..3.
  const std::string rfun =
      "alloc1 <- function(b, mean, a, knots, invs2, lnull) {"
      "  K <- (length(a) - 1) / 2; r <- integer(length(b));"
      "  for (i in seq_along(b)) {"
      "    l <- a - 0.5 * invs2 * (b[i] - mean - knots)^2; M <- max(l);"
      "    cand <- which(l - M > lnull); cw <- cumsum(exp(l[cand] - M));"
      "    k <- if (length(cand) > 1) which(runif(1, 0, cw[length(cw)]) <= cw)[1] else 1;"
      "    r[i] <- cand[k] - K - 1 };"
      "  r }";
  testR::eval(rfun);
  std::vector<double> ref(N + 1);
  testR::evalDoubles("set.seed(9); c(alloc1(" + testR::rvec(b.data(), N) + ", 0.2, " +
                         testR::rvec(a.data(), 7) + ", 0.8 * 0.5 * (-3:3), 1 / (0.8 * 0.3)^2, " +
                         testR::rvec(G.log_null_w(), 1) + "), runif(1))",
                     ref.data(), N + 1);
  std::vector<int> n(7, 0);
  for (int i = 0; i < N; i++) {
    EXPECT_EQ(alloc[i], int(ref[i])) << "i = " << i;
    n[alloc[i] + 3]++;
  }
  EXPECT_EQ(next, ref[N]);
  for (int j = 0; j < 7; j++) EXPECT_EQ(counts.aP()[j], n[j]);

  // basis so narrow that every random effect has one possible component
  Args h(3, 2, a);
  // The first element is the basis width, followed by the knots. With width 0.01 and knots 0.5
  // apart, a neighbour is 50 widths away and its log density is lower by 0.5 * 50^2 = 1250, far
  // more than these log-weights can make up.
  h.sigmaKnots[0] = 0.01;
  Gspline2 H = h.build();
  const double bk[3] = {-1.5, 0.0, 1.0}, zero = 0.0;
  int al[3];
  seeded(10, [&] {
    util_Gspline2::updateAlloc1(al, &counts, &H, bk, &zero, 3);
    next = unif_rand();
  });
  testR::evalDoubles("set.seed(10); runif(1)", &ref[0], 1);
  EXPECT_EQ(next, ref[0]);
  EXPECT_EQ(al[0], -3);
  EXPECT_EQ(al[1], 0);
  EXPECT_EQ(al[2], 2);
  EXPECT_EQ(counts.aP()[0] + counts.aP()[3] + counts.aP()[5], 3);
}

TEST(Gspline2Alloc, ArraysAndCounts) {
  const int K = 2, dim = 1, N = 5;
  const int a[N] = {-2, 0, 2, 0, 1};
  MatrixRect<int> alloc;
  util_Gspline2::array2alloc(&alloc, a, &K, dim, N);
  ASSERT_EQ(alloc.nrow(), 1);
  ASSERT_EQ(alloc.ncol(), 5);
  int back[N];
  util_Gspline2::alloc2array(back, &alloc, &K, dim, N);
  for (int i = 0; i < N; i++) EXPECT_EQ(back[i], a[i]);
  MatrixRect<int> counts(1, 5);
  util_Gspline2::alloc2mixtureN(&counts, a, &K, dim, N);
  const int expected[5] = {1, 0, 2, 1, 1};
  for (int j = 0; j < 5; j++) EXPECT_EQ(counts.aP()[j], expected[j]);

  const int bad[N] = {-2, 0, 3, 0, 1};  // K + 1
  EXPECT_THROW(util_Gspline2::array2alloc(&alloc, bad, &K, dim, N), returnR);
  EXPECT_STREQ(LastError::message(),
               "Error in util_Gspline2: array2alloc. Allocation out of the range.\n\n");
  EXPECT_EQ(alloc.ncol(), 5);
  // The third value is still the 2 of the earlier call, not the refused 3, so the whole array has
  // to be checked before the target is changed.
  EXPECT_EQ(alloc.aP()[2], 2);
  EXPECT_THROW(util_Gspline2::alloc2mixtureN(&counts, bad, &K, dim, N), returnR);
  EXPECT_EQ(counts.aP()[0], 1);

  util_Gspline2::array2alloc(&alloc, a, &K, dim, 0);
  EXPECT_EQ(alloc.length(), 0);
}

TEST(Gspline2Ident, ReferenceMovesAboveTenAndMeanCentres) {
  using gsplineCommon::identify;
  const char* where = "Gspline2_updateWeights: Gspline2::update_alla_lambda1()";
  double a[4] = {1.0, 12.0, 3.0, 12.0};
  int iref = 0;
  // The largest value, 12, exceeds 10, so the reference moves from 0 to the last position holding
  // it, and 12 is subtracted throughout, giving -11, 0, -9, 0.
  identify(a, &iref, 4, gsplineCommon::Reference_, where);
  EXPECT_EQ(iref, 3);  // the last of equal maxima
  EXPECT_EQ(a[3], 0.0);
  EXPECT_LT(a[0], 0.0);
  EXPECT_EQ(a[1], 0.0);
  double b[3] = {1.0, 9.0, 3.0};
  iref = 2;
  // Here the largest value is 9, not above 10, so the reference stays at position 2 although it is
  // not the maximum. Subtracting 3 gives -2, 6, 0.
  identify(b, &iref, 3, gsplineCommon::Reference_, where);
  EXPECT_EQ(iref, 2);
  EXPECT_EQ(b[2], 0.0);
  EXPECT_EQ(b[1], 6.0);
  double c[3] = {1.0, 2.5, -0.5};
  identify(c, &iref, 3, gsplineCommon::Mean_, where);
  EXPECT_NEAR(c[0] + c[1] + c[2], 0.0, 1e-15);
  EXPECT_THROW(identify(c, &iref, 3, gsplineCommon::General_, where), returnR);
  EXPECT_STREQ(LastError::message(), "Error in Gspline2_updateWeights: "
                                     "Gspline2::update_alla_lambda1(). _aIdent=_General_ not "
                                     "implemented\n\n");
  EXPECT_THROW(identify(c, &iref, 3, 7, where), returnR);
  EXPECT_STREQ(LastError::message(), "Error in Gspline2_updateWeights: "
                                     "Gspline2::update_alla_lambda1(). Unimplemented _aIdent\n\n");
}

TEST(Gspline2Faults, ExponentialsStayGuardedAfterTheConstraint) {
  // empty components far below the others: their log-weights fall below -115
  const int counts[5] = {50, 0, 0, 0, 50};
  for (int type : {0, 1, 2}) {
    Args g(2, 1, {0, -150, -160, -150, 0}, 1e-4);
    g.prior(0).ident(1, -2).type(type);
    Gspline2 G = g.build();
    int ipars[2] = {100, 0};
    const int overrelax = 0;
    // below records that some log-weight really went under -115; without it the test could pass
    // and never touch the range it is meant for.
    bool below = false;
    seeded(30 + type, [&] {
      for (int it = 0; it < 30; it++) {
        G.update_alla_lambda1(ipars, counts, &overrelax);
        expectInvariants(G, "type " + std::to_string(type) + ", sweep " + std::to_string(it));
        EXPECT_EQ(G.a(0)[0], 0.0);
        for (int j = 0; j < 5; j++) below = below || G.a(0)[j] < -115;
      }
    });
    EXPECT_TRUE(below) << "the fixture should reach the guard";
  }
}

TEST(Gspline2Faults, DrawAtOrAbove64KeepsTheTotalExact) {
  // neighbours at 63 and a component holding every random effect under a
  // vanishing penalty: the draw lands far above 64
  for (int type : {0, 2}) {
    Args g(1, 1, {63, 63, 63}, 1e-30);
    g.prior(0).type(type);
    Gspline2 G = g.build();
    const int ia = 0, ipars[2] = {1000, 1000}, overrelax = 0;
    seeded(40, [&] {
      G.update_a1(G.a(0) + 1, G.expa(0) + 1, G.abscis(0) + 3, &ia, ipars, &overrelax);
    });
    expectInvariants(G, "type " + std::to_string(type), false);
    EXPECT_EQ(G.a(0)[1], 64.0) << "type " << type;
    EXPECT_EQ(G.expa(0)[1], gsplineCommon::kExpMaxLogWeight);
    const double exact = gsplineCommon::kExpMaxLogWeight + 2 * std::exp(63.0);
    EXPECT_NEAR(G.sumexpa()[0], exact, 1e-15 * exact) << "type " << type;
  }
}

TEST(Gspline2Faults, TotalSurvivesTheDominantWeightLeaving) {
  // the running total after the dominant term is replaced
  double expa[3] = {1.0, 2.0, gsplineCommon::kExpMaxLogWeight};
  // e^64 is about 6e27, where neighbouring doubles are about 1e12 apart, so the 1 and the 2 vanish
  // in this sum.
  const double sum = expa[0] + expa[1] + expa[2];
  const double old = expa[2];
  expa[2] = 1.0;
  // Plain sum - old + new would give 0 + 1 = 1. The expected 4 = 1 + 2 + 1 needs the array added
  // up afresh, which is why expa[2] has to hold its new value before the call.
  EXPECT_EQ(gsplineCommon::replaceInSum(sum, old, expa, 3, 2), 4.0);
  double a, e;
  gsplineCommon::storeLogWeight(&a, &e, 70.0);
  EXPECT_EQ(a, 64.0);
  EXPECT_EQ(e, gsplineCommon::kExpMaxLogWeight);
}

TEST(Gspline2Faults, NoModeWithLambdaZeroEndsTheBracketing) {
  // lambda = 0 and an empty component: the full conditional has no mode
  const double pars[4] = {0.0, 0.0, 1.0, 5.0};
  // pars holds the conditional mean, the precision, the current exponential and the total; ipars
  // holds the total count and the component's own. With precision 0 and count 0 the log density is
  // -20 * log(4 + e^a), which falls everywhere and flattens out to the left, so no points can
  // bracket a maximum.
  const int ipars[2] = {20, 0};
  double abscis[3] = {-1, 0, 1}, h[3], hp[3];
  for (int i = 0; i < 3; i++) mcmc_Gspline2::full_a_logdens(abscis + i, h + i, hp + i, pars, ipars);
  EXPECT_FALSE(mcmc_Gspline2::check_abscis(abscis, h, hp, pars, ipars));

  const int counts[5] = {5, 5, 0, 5, 5};
  for (int type : {0, 1, 2}) {
    Args g(2, 2, {}, 0.0);
    g.prior(0).type(type);
    Gspline2 G = g.build();
    int ipars2[2] = {20, 0};
    const int overrelax = 0;
    seeded(50, [&] {
      for (int it = 0; it < 5; it++) G.update_alla_lambda1(ipars2, counts, &overrelax);
    });
    expectInvariants(G, "type " + std::to_string(type));
  }
}

TEST(Gspline2Faults, AbscissaeStartAfreshAfterASliceFallback) {
  // three points bracketing the mode, the middle one lifted above the
  // tangents: the envelope refuses them and the draw falls back to slicing
  const double pars[4] = {0.0, 2.0, 1.0, 5.0};
  const int ipars[2] = {10, 2}, ia = 0, dim = 1;
  const double a = 0.1;
  for (int type : {1, 2}) {
    double abscis[3] = {-3, 0.3, 3}, h[3], hp[3];
    for (int i = 0; i < 3; i++)
      mcmc_Gspline2::full_a_logdens(abscis + i, h + i, hp + i, pars, ipars);
    ASSERT_GT(hp[0], 0);
    ASSERT_LT(hp[2], 0);
    // Only the value is raised, not the slope, so the three points no longer fit one concave
    // curve.
    h[1] += 5.0;
    double rw[gsplineCommon::kArsRwork], newa = 99;
    int iw[gsplineCommon::kArsIwork];
    seeded(60, [&] {
      mcmc_Gspline2::sample_a_by_ARS(&newa, abscis, h, hp, rw, iw, &ia, &dim, &a, pars, ipars,
                                     &type);
    });
    EXPECT_TRUE(R_FINITE(newa));
    EXPECT_NE(newa, 99);
    if (type == 1) {
      // The new points are the conditional mean 0 and three standard deviations to either side:
      // precision 2 gives 3 / sqrt(2), about 2.12. For type 2 only the draw itself is checked.
      EXPECT_DOUBLE_EQ(abscis[0], -3 / std::sqrt(2.0));
      EXPECT_EQ(abscis[1], 0.0);
      EXPECT_DOUBLE_EQ(abscis[2], 3 / std::sqrt(2.0));
    }
  }
}

TEST(Gspline2Block, ReferenceIsNumberedFromTheLeftEnd) {
  // _Reference_ at knot 0 (position K): the block step keeps that log-weight at 0
  const int counts[7] = {2, 5, 9, 14, 8, 3, 1};
  Args g(3, 2, {}, 2.0);
  g.type(3).ident(1, 0);
  Gspline2 G = g.build();
  int ipars[2] = {42, 0};
  const int overrelax = 0;
  int accepted = 0;
  seeded(70, [&] {
    for (int it = 0; it < 40; it++) {
      std::vector<double> before(G.a(0), G.a(0) + 7);
      G.update_alla_lambda1(ipars, counts, &overrelax);
      // An accepted proposal changes the free log-weights and a rejected one leaves them as they
      // were, so comparing one free position tells the two apart.
      if (before[1] != G.a(0)[1]) accepted++;
      EXPECT_EQ(G.a(0)[3], 0.0);
    }
  });
  EXPECT_GT(accepted, 0);
  // If the knot number 0 were taken as a position, the leftmost log-weight would be the one pinned
  // at 0.
  EXPECT_NE(G.a(0)[0], 0.0);
  EXPECT_NE(G.lambda()[0], 2.0);
}

TEST(Gspline2Block, GeneralConstraintIsRefused) {
  const int counts[5] = {1, 1, 1, 1, 1};
  for (int type : {0, 3}) {
    Args g(2, 2);
    g.type(type).ident(2, 0);
    Gspline2 G = g.build();
    int ipars[2] = {5, 0};
    const int overrelax = 0;
    EXPECT_THROW(seeded(1, [&] { G.update_alla_lambda1(ipars, counts, &overrelax); }), returnR);
    PutRNGstate();
    EXPECT_STREQ(LastError::message(), "Error in Gspline2_updateWeights: "
                                       "Gspline2::update_alla_lambda1(). _aIdent=_General_ not "
                                       "implemented\n\n");
  }
}

TEST(Gspline2Density, ValueAndDerivativesAsInR) {
  const double pars[4] = {0.3, 2.0, std::exp(0.2), 4.0};
  const int ipars[2] = {10, 3};
  const double at[4] = {-3.0, 0.5, 63.5, 70.0};
  double ref[12];
  // S takes the current exponential out of the total 4 and puts exp(a) in. The quadratic term has
  // no factor 0.5 because it cancels against the precision 2. The third block is minus the second
  // derivative, hence positive. Each block has four values, read back at i, 4 + i and 8 + i.
  testR::evalDoubles("a <- c(-3, 0.5, 63.5, 70); S <- 4 - exp(0.2) + exp(a); w <- exp(a) / S; "
                     "c(3 * a - 10 * log(S) - (a - 0.3)^2, 3 - 10 * w - 2 * (a - 0.3), "
                     "10 * w * (1 - w) + 2)",
                     ref, 12);
  for (int i = 0; i < 4; i++) {
    double yu, ypu, yppu;
    mcmc_Gspline2::full_a_logdens2(at + i, &yu, &ypu, &yppu, pars, ipars);
    EXPECT_NEAR(yu, ref[i], 1e-13 * std::fabs(ref[i])) << "a = " << at[i];
    EXPECT_NEAR(ypu, ref[4 + i], 1e-12 * (1 + std::fabs(ref[4 + i]))) << "a = " << at[i];
    EXPECT_NEAR(yppu, ref[8 + i], 1e-12 * (1 + std::fabs(ref[8 + i]))) << "a = " << at[i];
    double y0, y3, yp3, ypp3;
    mcmc_Gspline2::full_a_logdens0(at + i, &y0, pars, ipars);
    mcmc_Gspline2::full_a_logdens3(at + i, &y3, &yp3, &ypp3, pars, ipars, 0);
    EXPECT_EQ(y0, yu);
    EXPECT_EQ(y3, yu);
    EXPECT_EQ(yp3, ypu);
  }
  double y;
  EXPECT_THROW(mcmc_Gspline2::full_a_logdens3(at, &y, &y, &y, pars, ipars, 4), returnR);
  EXPECT_STREQ(LastError::message(),
               "Error in mcmc_Gspline2: full_a_logdens3(). Incorrect what argument.\n\n");
  const double nan = R_NaN;
  EXPECT_THROW(mcmc_Gspline2::full_a_logdens0(&nan, &y, pars, ipars), returnR);
  EXPECT_STREQ(LastError::message(),
               "Trap in mcmc_Gspline2: full_a_logdens0(). NaN is not allowed.\n\n");
}

TEST(Gspline2Faults, EnvelopeThatAcceptsNothingAsksForAnotherMethod) {
  // a full envelope (ten points close together) lifted far above the
  // density: candidates fall outside the squeeze, none is accepted and none
  // can be added, the sampler's code 8
  const double pars[4] = {0.0, 2.0, 1.0, 5.0};
  const int ipars[2] = {10, 2};
  double x[10], h[10], hp[10], rw[gsplineCommon::kArsRwork], newa = 99;
  int iw[gsplineCommon::kArsIwork];
  const int ia = 0, dim = 1;
  const double a0 = 0.0;
  mcmc_Gspline2::find_eval_abscis(x, h, hp, &ia, &dim, &a0, pars, ipars);
  const double mode = x[1];
  for (int i = 0; i < 10; i++) {
    x[i] = mode + 1e-4 * (i - 4.5);
    mcmc_Gspline2::full_a_logdens(x + i, h + i, hp + i, pars, ipars);
    // All values are raised equally and the slopes stay true, so the envelope is consistent in
    // itself and initial_ accepts it. The density lies lower by 60, so a candidate has an
    // acceptance probability of about e^-60, and ten points out of at most ten leave no room to
    // refine.
    h[i] += 60.0;
  }
  int ns = 10, m = 10, lb = 0, ub = 0, ifault = 0;
  double emax = 64, xlb = 0, xub = 0;
  int code = -1;
  seeded(80, [&] {
    initial_(&ns, &m, &emax, x, h, hp, &lb, &xlb, &ub, &xub, &ifault, iw, rw);
    ASSERT_EQ(ifault, 0);
    code = mcmc_Gspline2::ars_draws(&newa, iw, rw, mcmc_Gspline2::full_a_logdens, pars, ipars);
  });
  EXPECT_EQ(code, 8);
}

TEST(Gspline2Sweep, EmptyComponentUnderAStrongPenaltyFollowsItsNeighbours) {
  for (int type : {0, 1, 2}) {
    Args g(2, 2, {-0.4, 0.3, 0.5, 0.2, -0.6}, 1e6);
    g.prior(0).type(type);
    Gspline2 G = g.build();
    const int ia = 0, ipars[2] = {30, 0}, overrelax = 0;
    double mu, tau;
    G.full_a_pars1(&mu, &tau, &ia, G.a(0) + 2);
    seeded(90 + type, [&] {
      G.update_a1(G.a(0) + 2, G.expa(0) + 2, G.abscis(0) + 6, &ia, ipars, &overrelax);
    });
    // The middle knot enters three second-order differences with the factors 1, -2 and 1, so tau
    // is 6 * 1e6 and five standard deviations are about 0.002. The likelihood of the empty
    // component moves the mode by at most 30 / tau, which is far less.
    EXPECT_NEAR(G.a(0)[2], mu, 5 / std::sqrt(tau)) << "type " << type;
    expectInvariants(G, "type " + std::to_string(type), false);
  }
}

// The knots left out of an allocation draw or a mixture sum: every one of them
// must lie below the largest log weight plus the null weight, on cases of
// uneven knots, rough and extreme log-weights and values beyond the grid.
TEST(Gspline2Alloc, CandidateKnotsLeaveOutOnlyNegligibleComponents) {
  const double lnull = gsplineCommon::logNullWeight(9);
  struct Case {
    std::vector<double> knots, a;
    double half;
  } cases[] = {
      {{-1.2, -0.9, -0.6, -0.3, 0, 0.3, 0.6, 0.9, 1.2}, {-3, -2, -1, -0.5, 0, -0.5, -1, -2, -3}, 12.5},
      {{-4, -1, -0.5, -0.4, 0, 0.1, 2, 2.5, 7}, {0, 3, -40, 2, 0, -7, 1, 0, 5}, 3.0},
      {{-1.2, -0.9, -0.6, -0.3, 0, 0.3, 0.6, 0.9, 1.2}, {64, -200, -200, -200, 0, -200, -200, -200, 64}, 50.0},
      {{-1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1e-3},
  };
  const double ys[] = {-1e3, -7.3, -1.25, -0.61, -0.45, 0, 0.04, 0.3, 0.88, 1.5, 9, 1e3};
  for (const Case& c : cases) {
    const int n = int(c.knots.size());
    double amax = c.a[0];
    for (double v : c.a) amax = std::max(amax, v);
    for (double y : ys) {
      int lo = -1, hi = -1;
      // The answer is a half-open range: knots lo to hi - 1 are kept. It must be non-empty and
      // inside 0..n even for y = 1000, far beyond the last knot.
      gsplineCommon::candidateKnots(&lo, &hi, c.knots.data(), c.a.data(), n, amax, c.half, lnull, y);
      ASSERT_LE(0, lo);
      ASSERT_LT(lo, hi);
      ASSERT_LE(hi, n);
      double M = -INFINITY;
      for (int j = 0; j < n; j++) M = std::max(M, c.a[j] - c.half * (y - c.knots[j]) * (y - c.knots[j]));
      for (int j = 0; j < n; j++) {
        if (j >= lo && j < hi) continue;
        const double l = c.a[j] - c.half * (y - c.knots[j]) * (y - c.knots[j]);
        EXPECT_LT(l - M, lnull - 1) << "y " << y << " knot " << j;
      }
    }
  }
  // a value the knots cannot place keeps every knot
  int lo, hi;
  const double k[3] = {-1, 0, 1}, a[3] = {0, 0, 0};
  // Comparisons with NaN are false, so distance cannot rule out a knot.
  gsplineCommon::candidateKnots(&lo, &hi, k, a, 3, 0.0, 1.0, lnull, NAN);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 3);
}
