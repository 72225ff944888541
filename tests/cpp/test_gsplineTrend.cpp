// The bivariate G-spline's move along the i1 i2 trend (gsplineTrend.h): its
// log acceptance ratio equals that of the joint density of the log-weights
// and the random effects with the allocations summed out, evaluated by brute
// force over the whole grid (a basis SD wide enough that no component falls
// below the null weight), for penalties of order 1 to 3, shared and
// per-margin lambdas; an accepted move sets the log-weights to a + t u.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "embeddedR.h"
#include "gspline/BiGspline2.h"
#include "gspline/gsplineCommon.h"
#include "gspline/nullSpacePrior.h"
#include "model/gsplineTrend.h"

namespace {

using Vec = std::vector<double>;

struct Case {
  int K1, K2, order;
  bool proper, equal;
  double t;
};

const Case kCases[] = {
    {1, 1, 1, false, true, 0.7},
    {2, 2, 2, true, false, -1.1},
    {3, 3, 3, true, true, 0.4},
    {3, 2, 2, true, true, 1.6},
};

const double kSpacing = 0.45, kSigma = 0.6;
const double kLambda[2] = {1.3, 0.6};
const double kInvVar[3] = {1.5, 0, 0.7};  // packed: var1^-1, 0, var2^-1
const double kMean[2] = {0.2, -0.3};
const Vec kB = {0.1, -0.5, 0.9, 0.2, -0.6, -1.0, 0.4, 0.3, -0.2, 0.8};  // 5 pairs

int length(const Case& c, int m) { return 2 * (m == 0 ? c.K1 : c.K2) + 1; }

// Log-weights without structure: a smooth bump, a tilt and some wiggle.
Vec logWeights(const Case& c) {
  const int L1 = length(c, 0), L2 = length(c, 1);
  Vec a(L1 * L2);
  for (int j2 = 0; j2 < L2; j2++)
    for (int j1 = 0; j1 < L1; j1++) {
      const double x = j1 - c.K1, y = j2 - c.K2;
      a[j1 + L1 * j2] = -0.3 * x * x - 0.2 * y * y + 0.15 * x * y + 0.1 * std::sin(3 * x + y);
    }
  const double top = a[c.K1 + L1 * c.K2];
  for (double& v : a) v -= top;
  return a;
}

BiGspline2 build(const Case& c) {
  using namespace gsplineCommon;
  const int order = c.order + (c.proper ? kNullSpaceCode : 0);
  const std::vector<int> dimPar{2, c.K1, c.K2};
  const std::vector<int> typePar{Slice_ + kTrendMoveCode, c.equal ? 1 : 0, Gamma_, order, order,
                                 0};
  const std::vector<int> identPar{Reference_, 0};
  Vec sigmaKnots{kSigma, kSigma};
  for (int K : {c.K1, c.K2})
    for (int j = -K; j <= K; j++) sigmaKnots.push_back(kSpacing * j);
  const Vec prior{2, 2, 0.2, 0.2};
  Vec lambdaA{kLambda[0], kLambda[c.equal ? 0 : 1]};
  const Vec a = logWeights(c);
  lambdaA.insert(lambdaA.end(), a.begin(), a.end());
  return BiGspline2(dimPar.data(), typePar.data(), sigmaKnots.data(), identPar.data(),
                    prior.data(), lambdaA.data(), kInvVar);
}

// -1/2 sum of squared differences of order k along margin m.
double penalty(const Case& c, const Vec& a, int m) {
  const int L1 = length(c, 0), L2 = length(c, 1);
  const int lines = m == 0 ? L2 : L1, len = m == 0 ? L1 : L2, stride = m == 0 ? 1 : L1;
  double s = 0;
  Vec d(len);
  for (int l = 0; l < lines; l++) {
    for (int j = 0; j < len; j++) d[j] = a[(m == 0 ? l * L1 : l) + j * stride];
    for (int r = 1; r <= c.order; r++)
      for (int j = 0; j < len - r; j++) d[j] = d[j + 1] - d[j];
    for (int j = 0; j < len - c.order; j++) s += d[j] * d[j];
  }
  return -0.5 * s;
}

// log p(a | lambda) + sum_k log sum_c w_c N2(b_k; mean + sd * knot_c, (sd * sigma)^2).
double logJoint(const Case& c, const Vec& a) {
  const int L1 = length(c, 0), L2 = length(c, 1);
  double lp = kLambda[0] * penalty(c, a, 0) + kLambda[c.equal ? 0 : 1] * penalty(c, a, 1);
  if (c.proper) {
    NullSpacePrior null;
    const int len[2] = {L1, L2};
    null.build(len, 2, c.order);
    lp -= 0.5 * null.kappa() * null.quadFormOf(a.data());
  }
  double W = 0;
  for (double v : a) W += std::exp(v);
  const double sd[2] = {1 / std::sqrt(kInvVar[0]), 1 / std::sqrt(kInvVar[2])};
  for (size_t k = 0; k < kB.size() / 2; k++) {
    double f = 0;
    for (int j2 = 0; j2 < L2; j2++)
      for (int j1 = 0; j1 < L1; j1++) {
        const double z1 = (kB[2 * k] - kMean[0]) / sd[0] - kSpacing * (j1 - c.K1);
        const double z2 = (kB[2 * k + 1] - kMean[1]) / sd[1] - kSpacing * (j2 - c.K2);
        f += std::exp(a[j1 + L1 * j2]) / W *
             std::exp(-0.5 * (z1 * z1 + z2 * z2) / (kSigma * kSigma));
      }
    lp += std::log(f);
  }
  return lp;
}

// a + t u, u the centred i1 i2 trend normalised.
Vec moved(const Case& c, const Vec& a, double t) {
  const int L1 = length(c, 0), L2 = length(c, 1);
  Vec u(a.size());
  double ss = 0;
  for (int j2 = 0; j2 < L2; j2++)
    for (int j1 = 0; j1 < L1; j1++) {
      u[j1 + L1 * j2] = double(j1 - c.K1) * (j2 - c.K2);
      ss += u[j1 + L1 * j2] * u[j1 + L1 * j2];
    }
  Vec out(a);
  for (size_t i = 0; i < a.size(); i++) out[i] += t * u[i] / std::sqrt(ss);
  return out;
}

}  // namespace

TEST(GsplineTrend, LogRatioIsTheJointDensityRatio) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "K " << c.K1 << "x" << c.K2 << ", order " << c.order
                                    << (c.proper ? ", proper" : "") << (c.equal ? ", shared" : ""));
    BiGspline2 g = build(c);
    const Vec a = logWeights(c), aNew = moved(c, a, c.t);
    Vec prop(a.size());
    const int N = int(kB.size() / 2);
    const double ratio = gsplineTrend::logRatio(g, kB.data(), kMean, N, c.t, prop.data());
    EXPECT_NEAR(ratio, logJoint(c, aNew) - logJoint(c, a), 1e-9);
    for (size_t i = 0; i < a.size(); i++) EXPECT_NEAR(prop[i], aNew[i], 1e-12);
    // the evaluation leaves the G-spline as it was
    for (size_t i = 0; i < a.size(); i++) EXPECT_DOUBLE_EQ(g.a()[i], a[i]);

    g.setWeights(prop.data());
    double W = 0;
    for (double v : aNew) W += std::exp(v);
    EXPECT_NEAR(g.sumexpa(), W, 1e-12 * W);
    EXPECT_NEAR(gsplineTrend::logRatio(g, kB.data(), kMean, N, -c.t, prop.data()),
                -ratio, 1e-9);
  }
}
