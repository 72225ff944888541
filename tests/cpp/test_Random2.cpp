/*
 * Compares the index search, the discrete sampler and the truncated gamma sampler of Random with
 * hand-worked positions and with R itself. The sampling tests seed R, bracket the C++ draws with
 * GetRNGstate and PutRNGstate, then reseed and let R compute the reference, so that agreement
 * covers both the values and the use made of the random number stream.
 */
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <vector>

#include "embeddedR.h"
#include "gspline/Random2.h"

TEST(FindIndex, SmallestPositionWithUAtOrBelowCumulativeWeight) {
  // The tie at 1 makes position 2 unreachable from 0: u = 1.0 stops at 1 and 1.0000001 goes on to
  // 3. Values above the total, and NaN, for which no comparison holds, end at the upper bound 3.
  const double cumw[] = {0, 1, 1, 3};  // weights (0, 1, 0, 2)
  struct Case { double u; int expected; } cases[] = {
      {1e-300, 1}, {0.5, 1}, {1.0, 1}, {1.0000001, 3}, {3.0, 3}, {7.0, 3}, {NAN, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(Random::findIndex(c.u, 0, 3, cumw), c.expected) << "u=" << c.u;
  // Equal bounds return that bound whatever u is. A search started at 2 must not return 1,
  // although cumw[1] already covers 0.5.
  EXPECT_EQ(Random::findIndex(5.0, 2, 2, cumw), 2);
  EXPECT_EQ(Random::findIndex(0.5, 2, 3, cumw), 2);
}

TEST(FindIndex, UniformVariantMatchesExplicitCumulativeWeights) {
  for (int n = 1; n <= 7; n++) {
    std::vector<double> cumw(n);
    for (int i = 0; i < n; i++) cumw[i] = (i + 1) / double(n);
    // The grid runs past 1, so both searches must also agree on stopping at n - 1.
    for (double u = 0.001; u < 1.2; u += 0.0137)
      EXPECT_EQ(Random::findUniformIndex(u, 0, n - 1, n),
                Random::findIndex(u, 0, n - 1, cumw.data()))
          << "n=" << n << " u=" << u;
  }
}

TEST(DiscreteSampler2, FewerThanTwoWeightsDrawNothing) {
  for (int nw = 0; nw <= 1; nw++) {
    testR::eval("set.seed(7)");
    GetRNGstate();
    double w[1] = {3.0};
    int sampled[5] = {9, 9, 9, 9, 9};
    const int n = 5, cumul = 0;
    Random::discreteSampler2(sampled, w, &nw, &n, &cumul);
    // This equals the first uniform after the seed only if the sampler left the stream alone.
    const double u = unif_rand();
    PutRNGstate();
    for (int s : sampled) EXPECT_EQ(s, 0);
    EXPECT_EQ(w[0], 3.0);
    double ref = 0;
    testR::evalDoubles("set.seed(7); runif(1)", &ref, 1);
    EXPECT_EQ(u, ref) << "a random number was consumed with nw=" << nw;
  }
}

TEST(DiscreteSampler2, ZeroWeightsNeverDrawnAndStreamMatchesR) {
  double w[] = {0, 1, 0, 2};
  const int nw = 4, n = 2000, cumul = 0;
  std::vector<int> s(n);
  testR::eval("set.seed(11)");
  GetRNGstate();
  Random::discreteSampler2(s.data(), w, &nw, &n, &cumul);
  PutRNGstate();
  // The weights were summed in place, (0, 1, 0, 2) becoming (0, 1, 1, 3); a second call with the
  // same array would need cumul = 1.
  EXPECT_EQ(w[3], 3.0);
  EXPECT_EQ(w[2], 1.0);
  std::vector<double> u(n);
  testR::evalDoubles("set.seed(11); runif(2000, 0, 3)", u.data(), n);
  int count1 = 0;
  for (int i = 0; i < n; i++) {
    ASSERT_TRUE(s[i] == 1 || s[i] == 3);
    EXPECT_EQ(s[i], u[i] <= 1 ? 1 : 3);
    count1 += s[i] == 1;
  }
  // P(1) = 1/3; 5 binomial standard errors.
  EXPECT_NEAR(count1 / double(n), 1.0 / 3, 5 * std::sqrt(2.0 / 9 / n));

  // Already cumulative: w left as it is.
  double cw[] = {0, 1, 1, 3};
  const int one = 1, cum = 1;
  int k = -1;
  Random::discreteSampler2(&k, cw, &nw, &one, &cum);
  EXPECT_EQ(cw[3], 3.0);
}

TEST(RltruncGamma, TailCasesAndInversion) {
  const double shape = 2.5, rate = 4.0;
  const int n = 4;
  double x[4];
  // Far in the upper tail: the limit itself, no draw.
  testR::eval("set.seed(3)");
  GetRNGstate();
  // Here rate * limit = 240, so with shape 2.5 the mass above the limit is lost beside 1 in double
  // precision and the distribution function rounds to 1.
  double far = 60.0;
  Random::rltruncGamma(x, &shape, &rate, &far, &n);
  const double u = unif_rand();
  PutRNGstate();
  for (double v : x) EXPECT_EQ(v, far);
  double ref[4];
  testR::evalDoubles("set.seed(3); runif(1)", ref, 1);
  EXPECT_EQ(u, ref[0]);

  // Limit 0: plain gamma draws.
  double zero = 0.0;
  testR::eval("set.seed(5)");
  GetRNGstate();
  Random::rltruncGamma(x, &shape, &rate, &zero, &n);
  PutRNGstate();
  testR::evalDoubles("set.seed(5); rgamma(4, 2.5, rate = 4)", ref, 4);
  for (int i = 0; i < n; i++) EXPECT_DOUBLE_EQ(x[i], ref[i]);

  // A limit inside the support: inversion of the distribution function.
  double lim = 0.7;
  testR::eval("set.seed(9)");
  GetRNGstate();
  Random::rltruncGamma(x, &shape, &rate, &lim, &n);
  PutRNGstate();
  testR::evalDoubles(
      "set.seed(9); F <- pgamma(0.7, 2.5, rate = 4); qgamma(F + runif(4) * (1 - F), 2.5, rate = 4)",
      ref, 4);
  for (int i = 0; i < n; i++) {
    EXPECT_DOUBLE_EQ(x[i], ref[i]);
    EXPECT_GT(x[i], lim);
  }
}
