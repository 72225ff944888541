// Cluster updates under G-spline random effects. With every cluster allocated
// to the knot at 0 and basis standard deviation 1, the prior of a random effect
// given its allocation is the normal N(mean, diag(tau)^{-1}) of the normal
// case: the G-spline updates must then reproduce the normal updates' draws.
#include <gtest/gtest.h>

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/MatrixRect.h"
#include "core/returnR.h"
#include "embeddedR.h"
#include "gspline/BiGspline2.h"
#include "gspline/Gspline2.h"
#include "model/RandomCL.h"
#include "model/RandomPoiss.h"
#include "model/ll_cumlogit.h"

namespace {

using Vec = std::vector<double>;

// N = 4 clusters of 2, 1, 3, 2 observations; nTheta = 1 (random intercept) or
// 2 (intercept and slope), diagonal inverse variance tau, mean mu.
struct Data {
  int N = 4, n = 8, C = 2;
  // Both responses belong to the same 8 observations and clusters: categories 0 to 2 for the
  // cumulative logit model and counts for the Poisson model.
  std::vector<int> ni{2, 1, 3, 2}, yCL{1, 0, 1, 2, 1, 0, 2, 1}, yPois{0, 3, 1, 2, 0, 4, 1, 1};
  // Inverse variance code 2 means independent components with upper limits, so the normal
  // reference has a diagonal matrix, as the equality with the G-spline prior requires.
  std::vector<int> codes{1, 2};
  Vec x{0.3, -1.2, 0.8, 0.1, -0.5, 1.4, -0.9, 0.6};
  Vec offsetCL, offsetPois, lyf;
  double tau[2] = {1.7, 0.6}, mu[2] = {0.25, -0.15};

  Data() {
    for (int i = 0; i < n; i++) {
      // The first logit stays above the second for every i, from 1.2 against -1.1 up to 1.9
      // against -0.75, so the middle category keeps a positive probability.
      offsetCL.insert(offsetCL.end(), {1.2 + 0.1 * i, -1.1 + 0.05 * i});
      offsetPois.push_back(0.4 - 0.05 * i);
      // log(y!) through the gamma function, for example lgamma(4) = log(6) for a count of 3.
      lyf.push_back(std::lgamma(yPois[i] + 1.0));
    }
  }
  // Stored by observation: for nTheta = 2 the order is 1, x[0], 1, x[1] and so on, one column of
  // length nTheta per observation.
  Vec design(int nTheta) const {
    Vec X;
    for (int i = 0; i < n; i++) {
      X.push_back(1.0);
      if (nTheta == 2) X.push_back(x[i]);
    }
    return X;
  }
  Vec theta(int nTheta) const {
    Vec b;
    for (int k = 0; k < N * nTheta; k++) b.push_back(0.2 * std::sin(1.0 + k));
    return b;
  }
  // Mean first, then the packed lower triangle, which is why a 0.0 stands between the two inverse
  // variances when nTheta = 2.
  Vec meanInvVar(int nTheta) const {
    return nTheta == 1 ? Vec{mu[0], tau[0]} : Vec{mu[0], mu[1], tau[0], 0.0, tau[1]};
  }
  // All random effects enter through X with q = 0, so they shift both logits alike and cannot make
  // them cross, whatever value is proposed.
  RandomCL cumlogit(int nTheta) const {
    const Vec X = design(nTheta), b = theta(nTheta), mi = meanInvVar(nTheta);
    const Vec meanPrior(2 * nTheta, 1.0), invVarPrior(2 * nTheta, 10.0);
    return RandomCL({nTheta, 0, C, X.data(), nullptr},
                    {N, ni.data(), b.data(), mi.data(), RandomCL::Normal},
                    NormalRE::Prior{codes[0], codes[1], meanPrior.data(), invVarPrior.data()});
  }
  RandomPoiss poisson(int nTheta) const {
    const Vec X = design(nTheta), b = theta(nTheta), mi = meanInvVar(nTheta);
    const Vec meanPrior(2 * nTheta, 1.0), invVarPrior(2 * nTheta, 10.0);
    return RandomPoiss({nTheta, X.data()}, {N, ni.data(), b.data(), mi.data(), RandomPoiss::Normal},
                       NormalRE::Prior{codes[0], codes[1], meanPrior.data(), invVarPrior.data()});
  }
  // Knots -1, 0, 1, sigma 1: a cluster on knot 0 has the prior N(mu, 1/tau).
  Gspline2 uni() const {
    // One knot on each side of zero gives three. sigmaKnots holds the basis standard deviation
    // first and then the knots in increasing order.
    const int dimPar[] = {1, 1}, typePar[] = {0, 1, 0, 1}, identPar[] = {0, 0};
    const double sigmaKnots[] = {1.0, -1.0, 0.0, 1.0}, aux[] = {0, 0, 0},
                 lambdaPrior[] = {0.0, 0.0}, lambdaA[] = {1.0, -0.5, 1.0, -0.5};
    return Gspline2(dimPar, typePar, sigmaKnots, identPar, aux, lambdaPrior, lambdaA, tau);
  }
  // 3 x 3 knots; the clusters sit on the central component (4), knots (0, 0).
  BiGspline2 bi() const {
    const int dimPar[] = {2, 1, 1}, typePar[] = {0, 1, 1, 1, 1, 0}, identPar[] = {1, 0};
    const double sigmaKnots[] = {1.0, 1.0, -1.0, 0.0, 1.0, -1.0, 0.0, 1.0},
                 lambdaPrior[] = {1.0, 1.0, 1.0, 1.0};
    // Two leading values, then one per component. Component 4 is the centre because the 3 x 3 grid
    // is numbered from 0: 1 + 3 * 1 = 4.
    Vec lambdaA{1.0, 1.0};
    for (int c = 0; c < 9; c++) lambdaA.push_back(c == 4 ? 0.0 : -1.0);
    const double invVar[] = {tau[0], 0.0, tau[1]};
    BiGspline2 g;
    g = BiGspline2(dimPar, typePar, sigmaKnots, identPar, lambdaPrior, lambdaA.data(), invVar);
    return g;
  }
};

Vec values(const MatrixRect<double>& M) { return Vec(M.aP(), M.aP() + M.length()); }

void expectSame(const Vec& a, const Vec& b, const std::string& what) {
  // The sizes must agree before the loop, which indexes b by the length of a.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); i++)
    EXPECT_NEAR(a[i], b[i], 1e-13 * (1 + std::fabs(b[i]))) << what << " [" << i << "]";
}

// Runs 20 sweeps of update(R) from seed 11; returns b, the acceptance flags
// and the log-likelihoods.
template <class RE, class Update>
Vec chain(RE& R, Update update, int N) {
  // The same seed for each call makes two updates comparable draw by draw, which also requires
  // them to use random numbers in the same order and number. For N = 4 the result holds 20 * (4 +
  // 1) values from the sweeps, followed by the final random effects.
  Vec out;
  testR::eval("set.seed(11)");
  GetRNGstate();
  for (int it = 0; it < 20; it++) {
    std::vector<int> accept(N, -1);
    // Reset in every sweep of both chains, so the two updates are compared from the same input
    // value.
    double ll = 0;
    update(R, accept.data(), &ll);
    for (int a : accept) out.push_back(a);
    out.push_back(ll);
  }
  PutRNGstate();
  const Vec b = values(R._Theta);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

TEST(GsplineClusterUpdates, OneComponentReproducesTheNormalUpdate) {
  const Data d;
  for (int nTheta : {1, 2}) {
    // The centre is addressed differently by dimension: univariate allocations are counted from
    // the middle knot, so it is 0, while bivariate ones run from 0 to 8, so it is 4.
    const std::vector<int> allocUni(d.N, 0), allocBi(d.N, 4);
    const MatrixRect<int> alloc(1, d.N, nTheta == 1 ? allocUni.data() : allocBi.data(), 0);
    const Gspline2 gu = d.uni();
    const BiGspline2 gb = d.bi();
    const GsplineRE& g = nTheta == 1 ? static_cast<const GsplineRE&>(gu) : gb;
    const std::string what = "nTheta " + std::to_string(nTheta);

    MatrixRect<double> prob(d.C + 1, d.n), probProp(d.C + 1, d.n);
    const MatrixRect<double> offset(d.C, d.n, d.offsetCL.data(), 0);
    const MatrixRect<int> y(1, d.n, d.yCL.data(), 0);
    RandomCL normalCL = d.cumlogit(nTheta), gsplineCL = d.cumlogit(nTheta);
    double ll0 = 0;
    int anyZero = 0;
    // Each chain starts from the probabilities of its own state.
    normalCL.ll_cumlogit2(&ll0, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);
    const Vec refCL = chain(
        normalCL,
        [&](RandomCL& R, int* acc, double* ll) {
          R.updateRE1(acc, ll, {&prob, &probProp, &offset, &y});
        },
        d.N);
    // prob is shared by both chains and now describes the final state of the normal one. Without
    // this call the G-spline chain would compute its first acceptance ratios from probabilities
    // that do not belong to its random effects.
    gsplineCL.ll_cumlogit2(&ll0, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);
    const Vec gotCL = chain(
        gsplineCL,
        [&](RandomCL& R, int* acc, double* ll) {
          R.updateRE2(acc, ll, {&prob, &probProp, &offset, &y}, g, &alloc);
        },
        d.N);
    expectSame(gotCL, refCL, "cumulative logit, " + what);

    Vec mu(d.n), muProp(d.n);
    RandomPoiss normalP = d.poisson(nTheta), gsplineP = d.poisson(nTheta);
    normalP.ll_poisson(&ll0, mu.data(), d.offsetPois.data(), d.yPois.data(), d.lyf.data(), 2);
    const Vec refP = chain(
        normalP,
        [&](RandomPoiss& R, int* acc, double* ll) {
          R.updateRE1(
              acc, ll,
              {mu.data(), muProp.data(), d.offsetPois.data(), d.yPois.data(), d.lyf.data()});
        },
        d.N);
    // Refills mu for the same reason as prob above: the normal chain has left its own fitted
    // values there.
    gsplineP.ll_poisson(&ll0, mu.data(), d.offsetPois.data(), d.yPois.data(), d.lyf.data(), 2);
    const Vec gotP = chain(
        gsplineP,
        [&](RandomPoiss& R, int* acc, double* ll) {
          R.updateRE2(acc, ll,
                      {mu.data(), muProp.data(), d.offsetPois.data(), d.yPois.data(), d.lyf.data()},
                      g, &alloc);
        },
        d.N);
    expectSame(gotP, refP, "Poisson, " + what);
  }
}

TEST(GsplineClusterUpdates, PriorMeanIsTheMeanPlusTheScaledKnot) {
  // The last cluster's prior is left in _ThetaBar: mu + knot / sqrt(tau).
  const Data d;
  const int dimPar[] = {1, 1}, typePar[] = {0, 1, 0, 1}, identPar[] = {0, 0};
  const double sigmaKnots[] = {0.5, -2.0, 0.0, 2.0}, aux[] = {0, 0, 0}, lambdaPrior[] = {0, 0},
               lambdaA[] = {1.0, 0.0, 0.0, 0.0};
  const Gspline2 g(dimPar, typePar, sigmaKnots, identPar, aux, lambdaPrior, lambdaA, d.tau);
  // The last cluster gets index 1, which selects the knot 2.0; as the clusters are updated in
  // order, its prior is the one that can be read afterwards.
  const int r[] = {-1, 0, 1, 1};
  const MatrixRect<int> alloc(1, d.N, r, 0);
  RandomCL R = d.cumlogit(1);
  MatrixRect<double> prob(d.C + 1, d.n), probProp(d.C + 1, d.n);
  const MatrixRect<double> offset(d.C, d.n, d.offsetCL.data(), 0);
  const MatrixRect<int> y(1, d.n, d.yCL.data(), 0);
  std::vector<int> accept(d.N);
  double ll = 0;
  // No seed is set, since the quantities checked below depend on the prior and the allocation and
  // not on the draws.
  GetRNGstate();
  int anyZero = 0;
  R.ll_cumlogit2(&ll, prob.aP(), &anyZero, offset.aP(), y.aP(), 1, 2, ll_cumlogitFS2);
  R.updateRE2(accept.data(), &ll, {&prob, &probProp, &offset, &y}, g, &alloc);
  PutRNGstate();
  // By hand, 0.25 + 2 / sqrt(1.7) is about 1.784.
  EXPECT_NEAR(R._ThetaBar.aP()[0], d.mu[0] + 2.0 / std::sqrt(d.tau[0]), 1e-14);
  // The basis standard deviation 0.5 shrinks the prior variance by 0.25, so the inverse variance
  // is 1.7 / 0.25 = 6.8 and the weighted mean about 1.784 * 6.8 = 12.13.
  EXPECT_NEAR(R._REWMean.aP()[0], R._ThetaBar.aP()[0] * d.tau[0] / 0.25, 1e-12);
}

TEST(GsplineClusterUpdates, OnlyTheUnivariateObjectOffersItsMoves) {
  const Data d;
  Gspline2 gu = d.uni();
  BiGspline2 gb = d.bi();
  GsplineRE& u = gu;
  GsplineRE& b = gb;
  // Called through the base class, as a sampler would. Code that wants the univariate moves has to
  // test the result for null first.
  EXPECT_EQ(u.univariate(), &gu);
  EXPECT_EQ(b.univariate(), nullptr);
}

TEST(GsplineClusterUpdates, DimensionsTheyDoNotServeAreErrors) {
  const Data d;
  const Gspline2 gu = d.uni();
  const BiGspline2 gb = d.bi();
  const std::vector<int> zeros(d.N, 0);
  const MatrixRect<int> alloc(1, d.N, zeros.data(), 0);
  MatrixRect<double> prob(d.C + 1, d.n), probProp(d.C + 1, d.n);
  const MatrixRect<double> offset(d.C, d.n, d.offsetCL.data(), 0);
  const MatrixRect<int> y(1, d.n, d.yCL.data(), 0);
  std::vector<int> accept(d.N);
  double ll = 0;
  RandomCL two = d.cumlogit(2), one = d.cumlogit(1);
  // Each object serves the random effects of its own dimension only.
  EXPECT_THROW(two.updateRE2(accept.data(), &ll, {&prob, &probProp, &offset, &y}, gu, &alloc),
               returnR);
  // The message is read straight after the throw it belongs to, since the next error replaces it.
  EXPECT_STREQ(LastError::message(),
               "Error in RandomCL: updateRE2(). Not implemented for this dimension.\n\n");
  EXPECT_THROW(one.updateRE2(accept.data(), &ll, {&prob, &probProp, &offset, &y}, gb, &alloc),
               returnR);
  EXPECT_STREQ(LastError::message(),
               "Error in RandomCL: updateRE2(). Not implemented for this dimension.\n\n");
  Vec mu(d.n), muProp(d.n);
  // The Poisson class has its own check and puts its own name in the message.
  RandomPoiss twoP = d.poisson(2);
  EXPECT_THROW(
      twoP.updateRE2(accept.data(), &ll,
                     {mu.data(), muProp.data(), d.offsetPois.data(), d.yPois.data(), d.lyf.data()},
                     gu, &alloc),
      returnR);
  EXPECT_STREQ(LastError::message(),
               "Error in RandomPoiss: updateRE2(). Not implemented for this dimension.\n\n");
}
