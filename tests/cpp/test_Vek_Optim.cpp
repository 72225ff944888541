#include <R.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "dist/Vek_Optim.h"
#include "embeddedR.h"
#include "model/ll_poisson.h"

namespace {

// captureStdout takes a plain function pointer and a void pointer, so the capturing callable
// travels as the address of f and the captureless lambda casts it back. f is a by-value parameter
// and outlives the call.
std::string printed(std::function<void()> f) {
  return testR::captureStdout([](void* g) { (*static_cast<std::function<void()>*>(g))(); }, &f);
}

// Test objectives with separable coordinates: ll = sum_j f(theta_j), score and
// information (packed diagonal) as the problem states them.
struct Problem {
  const char* name;
  double (*f)(double);
  double (*score)(double);
  // Minus the second derivative where the problem is consistent; some problems below break that,
  // or the sign of the score, on purpose to provoke a result code.
  double (*info)(double);
};

// Maximum at log 2 (Poisson-like).
double expF(double t) { return 2 * t - std::exp(t) - 1; }
// Zero where exp(t) = 2, so the information at the maximum is 2 and its inverse 0.5.
double expU(double t) { return 2 - std::exp(t); }
double expI(double t) { return std::exp(t); }
// Maximum at 0; a full Newton step from |t| > 1 overshoots.
double sqrtF(double t) { return -std::sqrt(1 + t * t); }
// Score over information is -t (1 + t^2), so a full Newton step takes t to -t^3: from 2 it lands
// on -8, from -0.5 on 0.125.
double sqrtU(double t) { return -t / std::sqrt(1 + t * t); }
double sqrtI(double t) { return std::pow(1 + t * t, -1.5); }
// A score pointing away from the maximum: every halved step is worse.
double badF(double t) { return -1 - t * t; }
// The derivative of badF is -2t, so this has the opposite sign. At t = 1 the step is 2 / 2 = 1,
// which moves to 2 and lowers f from -2 to -5.
double badU(double t) { return 2 * t; }
double badI(double) { return 2; }
// No curvature at all: the information is singular.
double flatF(double) { return -1; }
double flatU(double) { return 0; }
double flatI(double) { return 0; }
// Negative curvature: the information is not positive definite.
double convexI(double) { return -1; }

// Coordinate j of theta follows problems[j].
const Problem* g_problems[2];
// What fakeCumlogit reports through anyZero at order 2. It is shared by the tests, so whoever sets
// it must put it back to 0.
int g_anyZeroAtOrder2 = 0;

double evalProblems(const double* theta, int k, double* U, double* I, int order) {
  double ll = 0;
  int d = 0;
  for (int j = 0; j < k; j++) {
    ll += g_problems[j]->f(theta[j]);
    if (order >= 1) U[j] = g_problems[j]->score(theta[j]);
    if (order >= 2) {
      for (int i = j; i < k; i++) I[d + i - j] = i == j ? g_problems[j]->info(theta[j]) : 0;
      d += k - j;
    }
  }
  return ll;
}

void fakeCumlogit(double* ll, MatrixRect<double>* U, MatrixLT<double>* I, MatrixRect<double>*,
                  MatrixRect<double>*, MatrixRect<double>*, double*, int* anyZero,
                  const MatrixRect<double>*, const MatrixRect<double>* Theta,
                  const MatrixRect<int>*, const MatrixRect<double>*, const MatrixRect<double>*,
                  const int& order) {
  *ll = evalProblems(Theta->aP(), Theta->length(), U->aP(), I->aP(), order);
  *anyZero = order >= 2 ? g_anyZeroAtOrder2 : 0;
}

// The raw-array counterpart for optim_newton_raphson03; the dimension comes from p, as there is no
// matrix object to ask.
void fakePoisson(double* ll, double* U, double* I, double*, double*, const double*,
                 const double* Theta, const int*, const double*, const double*, const int&,
                 const int& p, const int& order) {
  *ll = evalProblems(Theta, p, U, I, order);
}

struct Outcome {
  std::vector<double> theta;
  std::vector<double> invInfo;  // packed
  double ll;
  // Goes in as the largest number of iterations allowed and comes back as the count reported by
  // the maximiser.
  int iter;
  int err;
};

// The limit on halvings also fixes an expected value below: a unit step halved ten times is
// 1/1024.
const int kMaxHalf = 10, kMaxPD = 10;
const double kPDeps = 0.01, kEps = 1e-12;

Outcome run01(const std::vector<double>& start, int maxIt, double llStart = NAN) {
  const int k = start.size();
  MatrixRect<double> Theta(1, k, start.data(), 0), U(1, k), step(1, k);
  MatrixLT<double> I(k);
  int anyZero = 0;
  double ll = 0;
  fakeCumlogit(&ll, &U, &I, nullptr, nullptr, nullptr, nullptr, &anyZero, nullptr, &Theta, nullptr,
               nullptr, nullptr, 2);
  // NaN stands for "keep the computed value"; anything else replaces it, which lets a case start
  // from -Inf although the objective is finite there.
  if (!std::isnan(llStart)) ll = llStart;
  Outcome o{{}, {}, 0, maxIt, -1};
  Vek_Optim::optim_newton_raphson01(&Theta, &ll, &U, &I, &step, fakeCumlogit, nullptr, nullptr,
                                    nullptr, nullptr, &anyZero, nullptr, nullptr, nullptr, nullptr,
                                    o.iter, kMaxHalf, kEps, 0, kMaxPD,
                                    kPDeps, o.err);
  o.theta.assign(Theta.aP(), Theta.aP() + k);
  o.invInfo.assign(I.aP(), I.aP() + I.length());
  o.ll = ll;
  return o;
}

Outcome run03(const std::vector<double>& start, int maxIt, double llStart = NAN) {
  const int k = start.size();
  // theta starts as a copy of start and is updated in place. For k = 2 the packed arrays have 2 *
  // 3 / 2 = 3 elements.
  Outcome o{start, std::vector<double>(k * (k + 1) / 2), 0, maxIt, -1};
  std::vector<double> U(k), Iwork(k * (k + 1) / 2), step(k);
  // invInfo holds the information on entry to the maximiser and its inverse on return, so one
  // buffer serves both.
  o.ll = evalProblems(o.theta.data(), k, U.data(), o.invInfo.data(), 2);
  if (!std::isnan(llStart)) o.ll = llStart;
  Vek_Optim::optim_newton_raphson03(o.theta.data(), &o.ll, U.data(), o.invInfo.data(), Iwork.data(),
                                    step.data(), fakePoisson, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, 0, k, o.iter, kMaxHalf, kEps, 0,
                                    kMaxPD, kPDeps, o.err);
  return o;
}

const Problem kExp{"exp", expF, expU, expI};
const Problem kSqrt{"sqrt", sqrtF, sqrtU, sqrtI};
const Problem kBad{"bad score", badF, badU, badI};
const Problem kFlat{"flat", flatF, flatU, flatI};
// The score is zero as for kFlat, but the information is -1, so inverting it is not enough to
// expose the problem: it has to be recognised as not positive definite.
const Problem kConvex{"convex", flatF, flatU, convexI};

}  // namespace

// The two log-likelihood maximisers share the iteration: the same table of
// problems gives the same codes through both.
TEST(VekOptimLoglik, ResultCodesOfBothMaximisers) {
  const double ln2 = std::log(2.0);
  struct Case {
    // a drives the first coordinate and b the second.
    const Problem* a;
    const Problem* b;
    std::vector<double> start;
    int maxIt;
    double llStart;
    int err;
    int iter;  // -1: not checked
  } cases[] = {
      {&kExp, &kSqrt, {0.0, 2.0}, 50, NAN, 0, -1},      // converges, halving on the way
      {&kExp, &kExp, {ln2, ln2}, 50, NAN, 0, 1},        // start at the optimum
      {&kExp, &kExp, {-3.0, 4.0}, 2, NAN, 2, 2},        // iterations run out
      {&kExp, &kExp, {-3.0, 4.0}, 0, NAN, 2, 1},        // no iteration allowed
      {&kBad, &kExp, {1.0, 0.0}, 50, NAN, 1, 1},        // every halving fails
      {&kExp, &kFlat, {0.0, 0.0}, 50, NAN, 100, -1},    // singular information
      {&kExp, &kConvex, {0.0, 0.0}, 50, NAN, 3, -1},    // repairs do not help
      {&kExp, &kExp, {0.0, 0.0}, 50, R_NegInf, 4, 50},  // -Inf at the start
  };
  for (const Case& c : cases) {
    // Both runs read these globals, so they are set once per case before either run.
    g_problems[0] = c.a;
    g_problems[1] = c.b;
    const Outcome o1 = run01(c.start, c.maxIt, c.llStart);
    const Outcome o3 = run03(c.start, c.maxIt, c.llStart);
    for (const Outcome* o : {&o1, &o3}) {
      SCOPED_TRACE(std::string(c.a->name) + " / " + c.b->name + (o == &o1 ? " (01)" : " (03)"));
      EXPECT_EQ(o->err, c.err);
      if (c.iter >= 0) {
        EXPECT_EQ(o->iter, c.iter);
      }
    }
    if (c.err == 0) {
      for (const Outcome* o : {&o1, &o3}) {
        // kSqrt peaks at 0 and kExp at log 2; the converging cases use no other problem for the
        // second coordinate.
        const double t1 = c.b == &kSqrt ? 0.0 : ln2;
        EXPECT_NEAR(o->theta[0], ln2, 1e-6);
        EXPECT_NEAR(o->theta[1], t1, 1e-6);
        // inverse information at the estimate: diag(1 / f''), packed
        EXPECT_NEAR(o->invInfo[0], 1 / expI(o->theta[0]), 1e-9);
        // The coordinates are separable, so the off-diagonal element stays zero in the inverse
        // too.
        EXPECT_NEAR(o->invInfo[1], 0, 1e-12);
        EXPECT_NEAR(o->invInfo[2], 1 / c.b->info(o->theta[1]), 1e-9);
      }
    }
    if (c.err == 4) {
      // Exact comparison: with code 4 the parameters must not have moved at all.
      EXPECT_EQ(o1.theta, c.start);
      EXPECT_EQ(o3.theta, c.start);
    }
  }
}

// From 1 every halved step still goes uphill in |t|, so no candidate improves. The second
// coordinate starts at its optimum and contributes practically no step, leaving the first to
// decide the outcome.
TEST(VekOptimLoglik, FailedHalvingKeepsTheLastHalvedPointAndInvertsItsInformation) {
  g_problems[0] = &kBad;
  g_problems[1] = &kExp;
  const Outcome o = run01({1.0, std::log(2.0)}, 50);
  EXPECT_EQ(o.err, 1);
  // the step 1 halved ten times
  EXPECT_DOUBLE_EQ(o.theta[0], 1 + std::ldexp(1.0, -10));
  // The returned ll must belong to the returned theta, not to the better starting point. Order 0
  // permits the null score and information.
  EXPECT_DOUBLE_EQ(o.ll, evalProblems(o.theta.data(), 2, nullptr, nullptr, 0));
  // badI is 2 everywhere, so its inverse is 0.5; the second coordinate has information exp(log 2)
  // = 2 and gives 0.5 as well.
  EXPECT_DOUBLE_EQ(o.invInfo[0], 0.5);
  EXPECT_NEAR(o.invInfo[2], 0.5, 1e-12);
}

TEST(VekOptimLoglik, ZeroCategoryProbabilityStopsWithCode6) {
  g_problems[0] = &kExp;
  g_problems[1] = &kExp;
  g_anyZeroAtOrder2 = 1;
  const Outcome o = run01({0.0, 0.0}, 50);
  // Later tests also run fakeCumlogit and would otherwise see the flag.
  g_anyZeroAtOrder2 = 0;
  EXPECT_EQ(o.err, 6);
}

TEST(VekOptimLoglik, TracePrintsTheIterationHistory) {
  g_problems[0] = &kSqrt;
  g_problems[1] = &kSqrt;
  Outcome o{};
  const std::string out = printed([&] {
    const int k = 2;
    const double start[] = {2.0, 2.0};
    MatrixRect<double> Theta(1, k, start, 0), U(1, k), step(1, k);
    MatrixLT<double> I(k);
    int anyZero = 0;
    fakeCumlogit(&o.ll, &U, &I, nullptr, nullptr, nullptr, nullptr, &anyZero, nullptr, &Theta,
                 nullptr, nullptr, nullptr, 2);
    o.iter = 50;
    // Same call as in run01, except that the argument after kEps is 1 instead of 0, which turns
    // the printed history on.
    Vek_Optim::optim_newton_raphson01(&Theta, &o.ll, &U, &I, &step, fakeCumlogit, nullptr, nullptr,
                                      nullptr, nullptr, &anyZero, nullptr, nullptr, nullptr,
                                      nullptr, o.iter, kMaxHalf, kEps, 1,
                                      kMaxPD, kPDeps, o.err);
  });
  EXPECT_EQ(o.err, 0);
  // rfind with position 0 can match only at the beginning, so this asks whether the output starts
  // with the text. The value is -2 sqrt(5) = -4.47214.
  EXPECT_EQ(
      out.rfind("\n*** Iteration 0 (log-likelihood = -4.47214):\n   Theta:     2      2  \n", 0),
      0u)
      << out;
  // the full step goes to -8, two halvings come back to -0.5
  EXPECT_NE(out.find("   NR-step:   -10    -10  \n"), std::string::npos) << out;
  EXPECT_NE(out.find("   Step-halfing (0) -> log-likelihood = -16.1245\n"), std::string::npos);
  // The halved steps lead to -3, with -2 sqrt(10) = -6.32456, still worse than the start, and then
  // to -0.5, with -2 sqrt(1.25) = -2.23607, which is accepted.
  EXPECT_NE(out.find("   Step-halfing (2) -> log-likelihood = -2.23607\n"), std::string::npos);
  EXPECT_EQ(out.find("   Step-halfing (3)"), std::string::npos);
  EXPECT_NE(out.find("\nConvergence reached with log-likelihood = -2\n"), std::string::npos);
  EXPECT_NE(out.find("   Number of PD attempts = 0\n"), std::string::npos);
}

TEST(VekOptimLoglik, PoissonInterceptHasItsClosedForm) {
  // y ~ Poisson(exp(theta)): theta = log(mean y), inverse information 1 / sum(y).
  const int n = 5, p = 1;
  const int y[] = {1, 3, 0, 4, 2};
  const double X[] = {1, 1, 1, 1, 1}, offset[5] = {0, 0, 0, 0, 0};
  double lyf[5], eta[5], mu[5];
  // log(y!) for each observation, computed as lgamma(y + 1).
  for (int i = 0; i < n; i++) lyf[i] = std::lgamma(y[i] + 1.0);
  for (double start : {0.0, std::log(2.0), 3.0}) {
    // With p = 1 the vectors and packed matrices have a single element, so addresses of plain
    // doubles serve as arrays.
    double theta = start, ll, U, I, Iwork, step;
    Ll_poisson::ll_poisson(&ll, &U, &I, eta, mu, offset, &theta, y, lyf, X, n, p, 2);
    int iter = 30, err = -1;
    Vek_Optim::optim_newton_raphson03(&theta, &ll, &U, &I, &Iwork, &step, Ll_poisson::ll_poisson,
                                      eta, mu, offset, y, lyf, X, n, p, iter, kMaxHalf, kEps,
                                      0, kMaxPD, kPDeps, err);
    EXPECT_EQ(err, 0) << start;
    EXPECT_NEAR(theta, std::log(2.0), 1e-9) << start;
    // The counts sum to 10 over 5 observations: the mean is 2 and the inverse information 1 / 10.
    EXPECT_NEAR(I, 0.1, 1e-9) << start;
    if (start == std::log(2.0)) {
      EXPECT_EQ(iter, 1);
    }
  }
}

namespace {
// g(x) = 3 log x - x, maximum at 3; -Inf for x <= 0.
void gammaKernel(const double* x, double* gx, double* dgx, double* ddgx, const double*, const int*,
                 const int& what) {
  // what selects the outputs: 0 all three, 1 the value alone, 2 both derivatives, 3 the value and
  // first derivative. ddgx is minus the second derivative.
  if (what != 2) *gx = *x > 0 ? 3 * std::log(*x) - *x : R_NegInf;
  if (what != 1) *dgx = 3 / *x - 1;
  if (what == 0 || what == 2) *ddgx = 3 / (*x * *x);
}
// -(x - 1)^2 whose derivatives are not finite beyond 0.5.
void brokenBeyondHalf(const double* x, double* gx, double* dgx, double* ddgx, const double*,
                      const int*, const int& what) {
  if (what != 2) *gx = -(*x - 1) * (*x - 1);
  // From 0 the step is 2 / 2 = 1. The value there rises from -1 to 0, but the derivative is NaN,
  // which gives code 4.
  if (what != 1) *dgx = *x > 0.5 ? R_NaN : -2 * (*x - 1);
  if (what == 0 || what == 2) *ddgx = 2;
}
// g(x) = exp(x), g' = exp(x)
void expFn(const double* x, double* gx, double* dgx, double*, const double*, const int*,
           const int&) {
  *gx = std::exp(*x);
  *dgx = std::exp(*x);
}
void logFn(const double* x, double* gx, double* dgx, double*, const double*, const int*,
           const int&) {
  *gx = std::log(*x);
  *dgx = 1 / *x;
}
}  // namespace

TEST(VekOptimUnivariate, MaximiserCodes) {
  const double eps = 1e-12, minDdg = std::exp(-64.0);
  struct Case {
    Vek_Optim::univariate_fn fn;
    double x0;
    int maxIter, maxHalf;
    int err;
  } cases[] = {
      {gammaKernel, 1.0, 50, 10, 0},
      {gammaKernel, 1.0, 50, 0, 1},  // no halving allowed: nothing is ever accepted
      {gammaKernel, 0.1, 1, 10, 2},
      {brokenBeyondHalf, 0.0, 50, 10, 4},
  };
  for (const Case& c : cases) {
    double x = c.x0, gx, dgx, ddgx;
    c.fn(&x, &gx, &dgx, &ddgx, nullptr, nullptr, 0);
    int iter = -1, err = -1;
    Vek_Optim::optim_newton_raphson02(&x, &gx, &dgx, &ddgx, nullptr, nullptr, c.fn, &iter,
                                      &c.maxIter, &c.maxHalf, &eps, &minDdg, &err);
    EXPECT_EQ(err, c.err) << c.x0 << " " << c.maxHalf;
    if (c.err == 0) {
      EXPECT_NEAR(x, 3.0, 1e-5);
      EXPECT_DOUBLE_EQ(gx, 3 * std::log(x) - x);
    }
    if (c.err == 1) {
      // A step that was not accepted must leave x exactly where it started.
      EXPECT_EQ(x, c.x0);
    }
    if (c.err == 2) {
      EXPECT_EQ(iter, c.maxIter);
    }
  }
  // Only the value is NaN while both derivatives are finite, so code 3 comes from the starting
  // value.
  double x = 1, gx = R_NaN, dgx = 0, ddgx = 1;
  int iter = 0, err = -1, maxIter = 5, maxHalf = 5;
  Vek_Optim::optim_newton_raphson02(&x, &gx, &dgx, &ddgx, nullptr, nullptr, gammaKernel, &iter,
                                    &maxIter, &maxHalf, &eps, &minDdg, &err);
  EXPECT_EQ(err, 3);
}

TEST(VekOptimUnivariate, SolverCodes) {
  const double eps = 1e-10, minDg = 1e-50;
  const int maxIter = 20;
  struct Case {
    Vek_Optim::univariate_fn fn;
    double x0, b;
    int err;
  } cases[] = {
      {expFn, 0.0, 2.0, 0},
      {expFn, 0.0, 0.0, 2},    // b = 0 never meets the relative criterion
      {logFn, 1.0, -10.0, 4},  // the first step leaves the domain
      {expFn, 0.0, R_PosInf, 3},
  };
  for (const Case& c : cases) {
    double x = c.x0, gx, dgx, unused;
    // Neither function writes the second derivative or looks at the last argument, so unused stays
    // uninitialised without effect.
    c.fn(&x, &gx, &dgx, &unused, nullptr, nullptr, 3);
    int iter = -1, err = -1;
    Vek_Optim::solver_newton_raphson(&x, &gx, &dgx, &c.b, nullptr, nullptr, c.fn, &iter, &maxIter,
                                     &eps, &minDg, &err);
    EXPECT_EQ(err, c.err) << c.b;
    if (c.err == 0) {
      EXPECT_NEAR(x, std::log(2.0), 1e-9);
      EXPECT_LT(iter, maxIter);
    }
    if (c.err == 2) {
      EXPECT_EQ(iter, maxIter);
    }
  }
}
