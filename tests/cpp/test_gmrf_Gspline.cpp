// Penalised G-spline log-likelihood, its derivatives in the free coordinates
// and the Newton-Raphson maximiser, against plain R (numDeriv, optim).
#include <gtest/gtest.h>

#include <R.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/returnR.h"
#include "embeddedR.h"
#include "gmrf/GMRF.h"
#include "gmrf/GMRF_Gspline.h"
#include "gmrf/GMRF_Gspline_Util.h"

namespace {

using namespace GMRF_Gspline_Util;

// A log-weight vector with its derived state and the penalty set-up.
struct Fixture {
  // K comes first because members are initialised in declaration order and the vector sizes below
  // use it. iref is the zero-based index of the reference log-weight, n the total of the counts.
  int K, order, constraint, iref, n;
  double lambda;
  std::vector<int> N, D;
  std::vector<double> a, expa, w, Da, Qa, Q;
  double sumexpa = 0, penalty = 0, minw = 0;

  // free holds the K - 1 coordinates without the reference. D and a must be filled before
  // refresh(), which reads both.
  Fixture(std::vector<int> counts, int ord, int con, int ir, double lam, std::vector<double> free)
      : K(int(counts.size())), order(ord), constraint(con), iref(ir), n(0), lambda(lam),
        N(counts), D(ord + 1), a(K), expa(K), w(K), Da(K), Qa(K), Q(K * (K + 1) / 2) {
    for (int v : N) n += v;
    diff_operator(D.data(), &order);
    Q_matrix(Q.data(), &order, &K);
    d2a2(a.data(), free.data(), &constraint, &iref, &K);
    refresh();
  }
  // Recomputes everything derived from a. ll2() takes sumexpa, penalty, Qa and w as they stand, so
  // a change of a needs this call before the next ll2().
  void refresh() {
    update4_ll12(expa.data(), &sumexpa, Da.data(), &penalty, Qa.data(), w.data(), &minw,
                 a.data(), &order, D.data(), &K);
  }
  // grad needs K - 1 elements and H needs K(K - 1)/2, the packed lower triangle of minus the
  // second derivatives.
  void ll2(double* ll, double* grad, double* H) {
    std::vector<double> work(GMRF_Gspline::workLength_ll2(K));
    GMRF_Gspline::ll2(ll, grad, H, work.data(), a.data(), N.data(), &lambda, &sumexpa, &penalty,
                      Qa.data(), w.data(), Q.data(), &order, &constraint, &iref, &K, &n);
  }
  // The penalised log-likelihood of the free coordinates, in plain R.
  std::string rDefs() const {
    char buf[256];
    // append() puts the reference back at zero-based position iref: d = (1, 2, 3) with iref 2 and
    // con 0 gives (1, 2, -6, 3), while con 1 puts 0 in that place. The format %.17g carries lambda
    // to R without loss.
    std::snprintf(buf, sizeof buf,
                  "N <- %s; lam <- %.17g; ord <- %d; con <- %d; iref <- %d\n"
                  "toA <- function(d) append(d, if (con == 1) 0 else -sum(d), after = iref)\n",
                  testR::rvec(N.data(), K).c_str(), lambda, order, constraint, iref);
    return std::string(buf) +
           "ll0R <- function(d) { a <- toA(d)\n"
           "  Da <- if (ord == 0) a else diff(a, differences = ord)\n"
           "  sum(N * a) - sum(N) * log(sum(exp(a))) - lam / 2 * sum(Da^2) }\n";
  }
  std::vector<double> freeCoords() const {
    std::vector<double> d(K - 1);
    a2d2(d.data(), a.data(), &iref, &K);
    return d;
  }
};

struct Case {
  std::vector<int> N;
  int order, constraint, iref;
  double lambda;
  std::vector<double> d;
};

// Together the cases place the reference first, inside and last, use both constraints and orders 0
// to 3, and include an empty component, no counts at all and no penalty. d has one value fewer
// than N.
const Case kCases[] = {
    {{3, 5, 2, 0}, 1, 1, 0, 2.0, {0.3, -0.2, 0.5}},
    {{3, 5, 2, 0}, 1, 0, 2, 2.0, {0.3, -0.2, 0.5}},
    {{1, 4, 9, 4, 1, 0}, 2, 0, 2, 5.0, {-1, 0.5, 0.2, 0.1, -0.4}},
    {{1, 4, 9, 4, 1, 0}, 3, 1, 5, 0.5, {-1, 0.5, 0.2, 0.1, -0.4}},
    {{0, 0, 0}, 0, 1, 1, 1.5, {0.7, -0.3}},
    {{10, 0}, 1, 0, 0, 0.0, {0.4}},
};

}  // namespace

TEST(GMRFGsplineLl, ValueGradientAndHessianMatchPlainRAndNumDeriv) {
  for (const Case& c : kCases) {
    Fixture f(c.N, c.order, c.constraint, c.iref, c.lambda, c.d);
    const int Kf = f.K - 1;
    double ll;
    std::vector<double> grad(Kf), H(Kf * (Kf + 1) / 2);
    f.ll2(&ll, grad.data(), H.data());
    testR::eval(f.rDefs() + "d0 <- " + testR::rvec(f.freeCoords().data(), Kf));
    double llR;
    testR::evalDoubles("ll0R(d0)", &llR, 1);
    EXPECT_NEAR(ll, llR, 1e-12 * (1 + std::fabs(llR)));
    std::vector<double> gR(Kf), HR(Kf * (Kf + 1) / 2);
    testR::evalDoubles("numDeriv::grad(ll0R, d0)", gR.data(), Kf);
    // R stores matrices by column, so for three coordinates lower.tri() yields h11, h21, h31, h22,
    // h32, h33, the order of the packed H. Numerical second derivatives lose more digits than
    // first ones, hence the wider tolerance below.
    testR::evalDoubles("h <- -numDeriv::hessian(ll0R, d0); h[lower.tri(h, diag = TRUE)]", HR.data(),
                       int(HR.size()));
    for (int j = 0; j < Kf; j++) EXPECT_NEAR(grad[j], gR[j], 1e-7) << "K=" << f.K << " j=" << j;
    for (size_t j = 0; j < HR.size(); j++) EXPECT_NEAR(H[j], HR[j], 1e-5) << "K=" << f.K;
  }
}

TEST(GMRFGsplineLl, AWeightBelowTheFloorEntersAsTheFloor) {
  // a becomes (0, -20, 0.5), so the plain second weight is about 7.8e-10, which is under the
  // floor.
  Fixture f({2, 3, 1}, 1, 1, 0, 1.0, {-20.0, 0.5});
  EXPECT_DOUBLE_EQ(f.w[1], kMinWeight);
  double ll, grad[2], H[3];
  f.ll2(&ll, grad, H);
  // With iref 0 the first free coordinate is a[1], whose count is 3. The expected count n * w uses
  // the floored weight, not the exact one.
  EXPECT_NEAR(grad[0], 3 - f.n * kMinWeight - f.lambda * f.Qa[1], 1e-12);
  EXPECT_DOUBLE_EQ(f.minw, kMinWeight);
}

// With the largest log-weight taken out, totals that overflow or underflow in
// the plain form still give weights and a log-likelihood.
TEST(GMRFGsplineLl, TotalsBeyondTheGuardedRangeUseLogSumExp) {
  struct { std::vector<double> a; } cases[] = {{{200, 0, -200}}, {{-300, -301, -302}}};
  for (auto& c : cases) {
    const int K = 3, order = 1, n = 6;
    int D[2], N[3] = {1, 2, 3};
    diff_operator(D, &order);
    double expa[3], Da[3], Qa[3], w[3], sumexpa, penalty, minw, ll, lambda = 0.5;
    update4_ll12(expa, &sumexpa, Da, &penalty, Qa, w, &minw, c.a.data(), &order, D, &K);
    // Both vectors are in decreasing order, so the first element is the largest. Taking it out
    // keeps s between 1 and 3: in the second case s = 1 + e^-1 + e^-2 = 1.503 and lse = -300 +
    // 0.408 = -299.592.
    const double amax = c.a[0];
    double s = 0;
    for (double v : c.a) s += std::exp(v - amax);
    const double lse = amax + std::log(s);
    for (int k = 0; k < K; k++) {
      EXPECT_TRUE(std::isfinite(w[k]));
      EXPECT_NEAR(w[k], std::fmax(std::exp(c.a[k] - lse), kMinWeight), 1e-15);
    }
    GMRF_Gspline::ll0(&ll, c.a.data(), N, &lambda, &sumexpa, &penalty, &K, &n);
    // penalty already holds -sum(Da^2) / 2, so it is added. In the first case the counts give 200
    // - 600 - 6 * 200 = -1600, the two differences of -200 give a penalty of -40000, and the total
    // is -1600 - 20000 = -21600.
    const double llExpected = 1 * c.a[0] + 2 * c.a[1] + 3 * c.a[2] - n * lse + lambda * penalty;
    EXPECT_NEAR(ll, llExpected, 1e-10 * std::fabs(llExpected));
  }
}

TEST(GMRFGsplineUtil, ConversionsBetweenLogWeightsAndFreeCoordinates) {
  const int K = 4;
  double d[] = {1, 2, 3}, a[4];
  int con = 1, iref = 0;
  d2a2(a, d, &con, &iref, &K);
  EXPECT_EQ(std::vector<double>(a, a + 4), (std::vector<double>{0, 1, 2, 3}));
  con = 0;
  // d2a works in place: the first K - 1 slots are the input and 99 only fills the last one. Under
  // constraint 0 the reference becomes minus the sum of the others, -6.
  double b[4] = {1, 2, 3, 99};
  d2a(b, &con, &iref, &K);
  EXPECT_EQ(std::vector<double>(b, b + 4), (std::vector<double>{-6, 1, 2, 3}));
  iref = 2;
  // An inner reference pushes the values behind it up one place, so 3 moves from index 2 to index
  // 3.
  double c[4] = {1, 2, 3, 99}, back[3];
  d2a(c, &con, &iref, &K);
  EXPECT_EQ(std::vector<double>(c, c + 4), (std::vector<double>{1, 2, -6, 3}));
  a2d2(back, c, &iref, &K);
  EXPECT_EQ(std::vector<double>(back, back + 3), (std::vector<double>{1, 2, 3}));
  double e[4];
  d2a2(e, back, &con, &iref, &K);
  EXPECT_EQ(std::vector<double>(e, e + 4), std::vector<double>(c, c + 4));
  a2d(c, &iref, &K);
  EXPECT_EQ(std::vector<double>(c, c + 3), (std::vector<double>{1, 2, 3}));
  con = 5;
  EXPECT_THROW(d2a(c, &con, &iref, &K), returnR);
  EXPECT_THROW(d2a2(e, back, &con, &iref, &K), returnR);
}

namespace {

void runML(Fixture& f, int maxiter, double* ll, int* iter, int* err) {
  const int Kf = f.K - 1;
  std::vector<double> grad(Kf), H(Kf * (Kf + 1) / 2), work(GMRF_Gspline::workLength_ML_est(f.K));
  // ML_est starts from the value, gradient and Hessian it is given, so they must belong to the
  // current a.
  f.ll2(ll, grad.data(), H.data());
  const double eps = 1e-6;
  GMRF_Gspline::ML_est(ll, grad.data(), H.data(), f.a.data(), work.data(), iter, err, f.N.data(),
                       &f.lambda, f.Q.data(), &f.order, f.D.data(), &f.constraint, &f.iref, &f.K,
                       &f.n, &maxiter, &eps);
  // ML_est moves a but is not handed expa, w and the other derived members, which are stale until
  // this call.
  f.refresh();
}

}  // namespace

TEST(GMRFGsplineMLest, AgreesWithOptim) {
  for (const Case& c : kCases) {
    if (c.lambda == 0) continue;  // an empty component without a penalty: no maximum
    // no counts: the maximum has ll = 0, where the relative stopping rule
    // cannot be met (it then ends with code 1 at the maximum)
    if (c.N[0] + c.N[1] + c.N[2] == 0) continue;
    Fixture f(c.N, c.order, c.constraint, c.iref, c.lambda, c.d);
    double ll;
    int iter, err;
    runML(f, 50, &ll, &iter, &err);
    EXPECT_EQ(err, 0);
    // the stopping rule is on the relative change of ll; one more run from the
    // point it returns lands on the maximum to rounding
    runML(f, 50, &ll, &iter, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(iter, 1);
    const int Kf = f.K - 1;
    std::vector<double> dR(Kf);
    testR::eval(f.rDefs());
    // optim minimises, hence the minus signs. It starts from zeros rather than from the case's d,
    // so the two searches reach the maximum independently.
    testR::evalDoubles("o <- optim(rep(0, " + std::to_string(Kf) +
                           "), function(d) -ll0R(d), function(d) -numDeriv::grad(ll0R, d),"
                           " method = 'BFGS', control = list(reltol = 1e-16, maxit = 5000));"
                           " o$par",
                       dR.data(), Kf);
    const std::vector<double> d = f.freeCoords();
    for (int j = 0; j < Kf; j++) EXPECT_NEAR(d[j], dR[j], 1e-6) << "K=" << f.K;
  }
}

TEST(GMRFGsplineMLest, ReturnsItsCodes) {
  double ll;
  int iter, err;
  {  // equal counts, no penalty, start at the maximum
    // Each weight is 1/3, so the gradient is 4 - 12/3 = 0 and the first step changes nothing.
    Fixture f({4, 4, 4}, 1, 0, 0, 0.0, {0, 0});
    runML(f, 10, &ll, &iter, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(iter, 1);
  }
  {  // one Newton step from far away
    Fixture f({1, 4, 9, 4, 1, 0}, 2, 0, 2, 5.0, {-6, 5, 3, 4, -4});
    runML(f, 1, &ll, &iter, &err);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(iter, 1);
  }
  {  // maxiter 0: no step
    Fixture f({1, 4, 9}, 1, 0, 2, 5.0, {-1, 1});
    const std::vector<double> a0 = f.a;
    runML(f, 0, &ll, &iter, &err);
    EXPECT_EQ(err, 0);
    // iter is 1 although a has not moved, so it cannot be read as the number of steps taken.
    EXPECT_EQ(iter, 1);
    EXPECT_EQ(f.a, a0);
  }
  {  // a negative smoothing parameter makes the Hessian indefinite
    // Without counts only the penalty is left, and H is lambda times a positive definite matrix;
    // at -50 there is no maximum for a Newton step to aim at.
    Fixture f({0, 0, 0, 0}, 1, 1, 0, -50.0, {0.1, 0.2, 0.3});
    runML(f, 10, &ll, &iter, &err);
    EXPECT_EQ(err, 3);
  }
  {  // a gradient of the wrong sign points every step, halved or not, downhill
    Fixture f({1, 4, 9}, 1, 0, 2, 5.0, {-1, 1});
    const int Kf = f.K - 1;
    std::vector<double> grad(Kf), H(Kf * (Kf + 1) / 2), work(GMRF_Gspline::workLength_ML_est(f.K));
    f.ll2(&ll, grad.data(), H.data());
    const double ll0 = ll;
    for (double& g : grad) g = -g;
    const int maxiter = 10;
    const double eps = 1e-6;
    GMRF_Gspline::ML_est(&ll, grad.data(), H.data(), f.a.data(), work.data(), &iter, &err,
                         f.N.data(), &f.lambda, f.Q.data(), &f.order, f.D.data(), &f.constraint,
                         &f.iref, &f.K, &f.n, &maxiter, &eps);
    EXPECT_EQ(err, 2);
    EXPECT_EQ(iter, 1);
    // On code 2 the returned ll is lower than the one passed in, so a caller must not take it for
    // an improvement.
    EXPECT_LT(ll, ll0);
  }
  {  // a non-finite start
    Fixture f({1, 2, 3}, 1, 1, 0, 1.0, {0.1, 0.2});
    const int Kf = 2;
    std::vector<double> grad(Kf), H(3), work(GMRF_Gspline::workLength_ML_est(3));
    // a is finite and the gradient and Hessian are plain zeros, so ll alone brings about code 4.
    ll = R_NegInf;
    const int maxiter = 10;
    const double eps = 1e-6;
    GMRF_Gspline::ML_est(&ll, grad.data(), H.data(), f.a.data(), work.data(), &iter, &err,
                         f.N.data(), &f.lambda, f.Q.data(), &f.order, f.D.data(), &f.constraint,
                         &f.iref, &f.K, &f.n, &maxiter, &eps);
    EXPECT_EQ(err, 4);
  }
}

TEST(GMRFGsplineUtil, TruncatedGammaLimits) {
  testR::eval("set.seed(3)");
  GetRNGstate();
  double x, shape = 2, scale = 1, far = 1e3, low = 1e-30;
  // The limit is a lower bound. For shape 2 and scale 1 the mass above 1000 is about 1001 *
  // e^-1000, zero in double precision, and the result is then the limit itself.
  rltruncGamma(&x, &shape, &scale, &far);
  EXPECT_EQ(x, far);
  // A bound this close to zero cuts off practically nothing, leaving an ordinary gamma draw. It
  // matches the first draw after set.seed(3), which also shows that the call with the far limit
  // used no random numbers.
  rltruncGamma(&x, &shape, &scale, &low);
  PutRNGstate();
  double xr;
  testR::evalDoubles("set.seed(3); rgamma(1, 2, scale = 1)", &xr, 1);
  EXPECT_DOUBLE_EQ(x, xr);
}
