// The sweeps of the MCMC drivers allocate nothing: a run of one stored
// iteration made of many sweeps allocates exactly as much as a run of one
// sweep (set-up and the one stored row are the same in both). Nor do the rows
// of a stored iteration: a run storing many iterations allocates exactly as
// much as a run storing one.
#include <gtest/gtest.h>

#include <R.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "embeddedR.h"
#include "entry/mcmc_cumlogit.h"
#include "entry/mcmc_poisson.h"
#include "gspline/BiGspline2.h"
#include "gspline/Gspline2.h"
#include "gspline/util_BiGspline2.h"
#include "gspline/util_Gspline2.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer brings its own malloc family to track the heap. Defining the functions below as
// well would take its place, so they are left out of such a build.
#define MORVEX_COUNT_ALLOCATIONS 0
#else
#define MORVEX_COUNT_ALLOCATIONS 1
#endif

namespace {
// Set just around a measured run, so that allocations by the test framework, R and the preparation
// of data don't enter the count. Static initialisation makes it false before the first malloc of
// the process can read it.
bool g_counting = false;
// Counts calls, not bytes. Releases are not subtracted, so a buffer freed and allocated again in a
// sweep still shows up.
long g_allocations = 0;
}  // namespace

#if MORVEX_COUNT_ALLOCATIONS
// Interposed for the whole process; they only count while g_counting is set.
extern "C" {
// glibc's own entry points. Forwarding to them gives real memory without calling the replacements
// below again, and the blocks stay valid for glibc's free, which is not replaced.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
// The default operator new gets its memory from malloc, so the growth of a std::vector or
// std::string is counted here too.
void* malloc(size_t n) {
  if (g_counting) g_allocations++;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
  if (g_counting) g_allocations++;
  return __libc_calloc(n, s);
}
// Counted as one allocation even when the block could be resized in place.
void* realloc(void* p, size_t n) {
  if (g_counting) g_allocations++;
  return __libc_realloc(p, n);
}
}
#endif

namespace {

// Forty observations in ten clusters of four. The sizes are plain int members because the drivers
// take them by address.
struct Data {
  int n = 40, N = 10, C = 2;
  std::vector<int> ni = std::vector<int>(10, 4), y, count;
  std::vector<double> x, ones, offset;
  Data() {
    // The fixed seed gives each test the same data. x and b stay in the R session for the
    // expressions below, which also draw from the same random stream, so the order of these calls
    // matters. Each value of b is repeated four times to match ni.
    testR::eval("set.seed(5); x <- rnorm(40); b <- rep(rnorm(10, 0, 0.6), each = 4)");
    x.resize(n);
    testR::evalDoubles("x", x.data(), n);
    std::vector<double> yy(n), cc(n);
    // The sum of two comparisons is 0, 1 or 2, the range of a response with C = 2.
    testR::evalDoubles("(runif(40) < plogis(0.7 + x + b)) + (runif(40) < plogis(-0.7 + x + b))",
                       yy.data(), n);
    testR::evalDoubles("rpois(40, exp(0.3 + 0.5 * x + b))", cc.data(), n);
    // R returns doubles. They hold small whole numbers, so the conversion to int is exact.
    y.assign(yy.begin(), yy.end());
    count.assign(cc.begin(), cc.end());
    ones.assign(n, 1.0);
    offset.assign(n, 0.0);
  }
};

// A fresh output directory, removed with everything in it at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvex_alloc_XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Also runs when an ASSERT leaves the enclosing lambda early.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Sizes of a run: stored iterations, sweeps per stored iteration.
struct Shape {
  int niter, nthin;
};

// Allocations made by one call of run(shape).
template <class Run>
long allocationsOf(Run run, Shape shape) {
  // The window covers the whole call, with its set-up, temporary directory and argument vectors.
  // The result is therefore not zero for a driver, and has a meaning only when compared with that
  // of another shape.
  g_allocations = 0;
  g_counting = true;
  run(shape);
  g_counting = false;
  return g_allocations;
}

// Many sweeps per stored iteration, and many stored iterations, cost what one does.
template <class Run>
void expectNoAllocationsPerSweepOrRow(Run run, const char* what) {
  // Not counted. Without it the baseline run would pay for storage kept between calls, and the
  // later runs would seem to allocate less.
  run({2, 3});  // function-level scratch reaches its size
  const long one = allocationsOf(run, {1, 1});
  // One stored row in both runs, but 40 sweeps against 1: a single allocation per sweep would
  // raise the count by 39.
  EXPECT_EQ(allocationsOf(run, {1, 40}), one) << what << ": sweeps allocate";
  // Twelve rows with one sweep each, so there are 11 more rows and also 11 more sweeps than in the
  // baseline. If this check fails while the one above holds, the rows are the cause.
  EXPECT_EQ(allocationsOf(run, {12, 1}), one) << what << ": stored rows allocate";
}

}  // namespace

TEST(SweepAllocations, CumulativeLogitDriverSweepsAllocateNothing) {
  // A run-time test of the macro, so the body is still compiled when counting is off.
  if (!MORVEX_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under ASan";
  Data d;
  for (int invVarPrior : {1, 2}) {
    // All arguments are built anew in each call, so that runs of different shapes start from the
    // same state and have the same set-up cost.
    auto run = [&](Shape shape) {
      TempDir tmp;
      std::string dir = tmp.path;
      char* dirP[] = {&dir[0]};
      int p = 1, q = 1, pRE = 1, qRE = 0, zero = 0, REdist = 1, hier = 1;
      // The intercepts and the slope with which the responses were simulated.
      std::vector<double> ThetaF = {0.7, -0.7, 1.0};
      std::vector<double> priorTheta = {0, 0, 0, 0.01, 0.01, 0.01};
      std::vector<double> ThetaRE(d.N, 0.0), REMeanInvVar = {0.0, 1.0};
      int meanIvar[] = {1, invVarPrior}, iter = 0, nsimul[] = {shape.niter, shape.nthin, 1};
      // err starts at -1, so the check for 0 below also fails if the driver never sets it.
      int store[] = {1, 1, 0, 0}, writeAll = 1, prec = 6, err = -1;
      double REMeanPrior[] = {0.0, 0.01}, REInvVarPrior[] = {2.0, 1.0};
      // ipar and dpar fill several argument places at once. The last dpar stands where the
      // threaded test passes its number of threads.
      int intP[2] = {0, 0}, intQ[4] = {0, 0, 0, 0}, ipar = 0;
      double dpar = 0;
      std::vector<int> alloc(d.N, 0);
      mcmc_cumlogit(dirP, d.y.data(), &d.C, &d.n, &d.N, d.ni.data(), d.x.data(), d.ones.data(),
                    &p, &q, ThetaF.data(), priorTheta.data(), d.ones.data(), nullptr, &pRE, &qRE,
                    &zero, &zero, intP, intQ, ThetaRE.data(), &REdist, &hier, REMeanInvVar.data(),
                    meanIvar, REMeanPrior, REInvVarPrior, &dpar, &ipar, &ipar, &dpar, &dpar,
                    &ipar, &dpar, alloc.data(), &iter, nsimul, store, &writeAll, &prec, &err);
      // Leaves the lambda only, so the comparison of counts still goes on after a failure.
      ASSERT_EQ(err, 0);
    };
    expectNoAllocationsPerSweepOrRow(run, invVarPrior == 1 ? "Wishart prior" : "uniform-SD prior");
  }
}

TEST(SweepAllocations, PoissonDriverSweepsAllocateNothing) {
  if (!MORVEX_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under ASan";
  Data d;
  for (int invVarPrior : {1, 2}) {
    auto run = [&](Shape shape) {
      TempDir tmp;
      std::string dir = tmp.path;
      char* dirP[] = {&dir[0]};
      int p = 2, pRE = 1, REdist = 1, hier = 0;
      std::vector<double> X(2 * d.n);
      for (int i = 0; i < d.n; i++) {
        // The two covariates of an observation lie side by side: observation 3 has its intercept
        // in X[6] and its x in X[7]. The intercept is part of p here, unlike in the cumulative
        // logit call, which gets the ones as a separate argument.
        X[2 * i] = 1.0;
        X[2 * i + 1] = d.x[i];
      }
      std::vector<double> ThetaF = {0.3, 0.5}, priorTheta = {0, 0, 0.01, 0.01};
      std::vector<double> ThetaRE(d.N, 0.0), REMeanInvVar = {0.0, 1.0};
      int meanIvar[] = {0, invVarPrior}, iter = 0, nsimul[] = {shape.niter, shape.nthin, 1};
      int store[] = {1, 1, 0, 0}, writeAll = 1, prec = 6, err = -1, ipar = 0;
      double REMeanPrior[] = {0.0, 0.0}, REInvVarPrior[] = {2.0, 1.0}, dpar = 0;
      std::vector<int> alloc(d.N, 0);
      mcmc_poisson(dirP, d.count.data(), d.offset.data(), &d.n, &d.N, d.ni.data(), X.data(), &p,
                   ThetaF.data(), priorTheta.data(), d.ones.data(), &pRE, ThetaRE.data(), &REdist,
                   &hier, REMeanInvVar.data(), meanIvar, REMeanPrior, REInvVarPrior, &dpar, &ipar,
                   &ipar, &dpar, &dpar, &ipar, &dpar, alloc.data(), &iter, nsimul, store,
                   &writeAll, &prec, &err);
      ASSERT_EQ(err, 0);
    };
    expectNoAllocationsPerSweepOrRow(run, invVarPrior == 1 ? "Wishart prior" : "uniform-SD prior");
  }
}

// The G-spline updates reuse the object's storage: allocations, log-weights
// and lambda, every update type, and the log-weight rows.
TEST(SweepAllocations, GsplineUpdatesAllocateNothing) {
  if (!MORVEX_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under ASan";
  const int dimPar[2] = {1, 3}, identPar[2] = {0, 0};
  // One leading value and then seven knots, from -3 to 3 steps around the middle, as dimPar[1] = 3
  // gives 2 * 3 + 1 = 7. lambdaA is laid out alike.
  const double sigmaKnots[8] = {0.3, -1.5, -1, -0.5, 0, 0.5, 1, 1.5}, aux[7] = {};
  const double lambdaA[8] = {1, -1, 0.2, 0.5, 0.9, 0.4, -0.3, -1.2}, prior[2] = {1, 0.005};
  const double REInvVar[1] = {1.5};
  std::vector<double> b(30);
  testR::evalDoubles("set.seed(3); rnorm(30, 0, 0.8)", b.data(), 30);
  TempDir dir;
  // Declared after dir, so it is closed before the directory is removed.
  std::ofstream rows(dir.path + "/logweight.sim");
  for (int type = 0; type <= 3; type++) {
    const int typePar[4] = {type, 1, 1, 2};
    Gspline2 G(dimPar, typePar, sigmaKnots, identPar, aux, prior, lambdaA, REInvVar);
    std::vector<int> alloc(30);
    MatrixRect<int> counts(1, 7);
    int ipars[2] = {30, 0};
    const int overrelax = 0;
    const double mean = 0.0;
    // updateAlloc1 fills counts, which the lambda update then reads, so the order must stay.
    auto sweep = [&] {
      util_Gspline2::updateAlloc1(alloc.data(), &counts, &G, b.data(), &mean, 30);
      G.update_alla_lambda1(ipars, counts.aP(), &overrelax);
      G.write_logweights2file(rows, 6, 1);
    };
    // R's generator state has to be loaded before C++ code draws from it, and stored again
    // afterwards. Both calls stay outside the counted window.
    GetRNGstate();
    // An uncounted first sweep lets buffers reach their size.
    sweep();
    g_allocations = 0;
    g_counting = true;
    // Object and stream already exist, so the expected count is zero itself, not equality with a
    // baseline as for the drivers.
    for (int it = 0; it < 50; it++) sweep();
    g_counting = false;
    PutRNGstate();
    EXPECT_EQ(g_allocations, 0) << "update type " << type;
  }
}

// The same for the bivariate G-spline: allocations, lambda and log-weights
// for every update type and neighbour system, and the three rows.
TEST(SweepAllocations, BiGsplineUpdatesAllocateNothing) {
  if (!MORVEX_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under ASan";
  const int dimPar[3] = {2, 2, 1}, identPar[2] = {1, 0}, N = 30;
  // Two leading values, then 2 * 2 + 1 = 5 knots in one dimension and 2 * 1 + 1 = 3 in the other.
  // The grid has 5 * 3 = 15 components, hence the sizes of lambdaA and counts.
  std::vector<double> sigmaKnots = {0.4, 0.5, -1, -0.5, 0, 0.5, 1, -1, 0, 1}, lambdaA(2 + 15);
  const double prior[4] = {1, 1, 0.005, 0.005}, REInvVar[3] = {1.5, 0.2, 0.8};
  lambdaA[0] = 1;
  lambdaA[1] = 2;
  // Uneven starting values without random draws: component 5 gets 0.1 * 1 - 0.25 = -0.15.
  for (int c = 0; c < 15; c++) lambdaA[2 + c] = 0.1 * (c % 4) - 0.05 * c;
  std::vector<double> b(2 * N);
  testR::evalDoubles("set.seed(4); rnorm(60, 0, 0.8)", b.data(), 2 * N);
  TempDir dir;
  std::ofstream logw(dir.path + "/logweight.sim"), w(dir.path + "/weight.sim"),
      ind(dir.path + "/knotInd.sim");
  for (int system = 0; system <= 1; system++)
    for (int type = 0; type <= 2; type++) {
      const int typePar[6] = {type, 0, 1, 1, 1, system};
      // A new object for each combination, so no storage grown under another update type can hide
      // an allocation.
      BiGspline2 G(dimPar, typePar, sigmaKnots.data(), identPar, prior, lambdaA.data(), REInvVar);
      std::vector<int> alloc(N), counts(15);
      int ipars[2] = {N, 0};
      const int overrelax = 0, writeLogw = 1;
      const double mean[2] = {0, 0};
      auto sweep = [&] {
        util_BiGspline2::updateAllocBi(alloc.data(), counts.data(), &G, b.data(), mean, N);
        G.update_alla_lambdaBi(ipars, counts.data(), &overrelax);
        G.gMoments();
        G.write_logweights2file(logw, w, ind, &writeLogw, 6, 1);
      };
      GetRNGstate();
      sweep();
      g_allocations = 0;
      g_counting = true;
      for (int it = 0; it < 50; it++) sweep();
      g_counting = false;
      PutRNGstate();
      EXPECT_EQ(g_allocations, 0) << "system " << system << ", update type " << type;
    }
}

// Over data of several blocks of observations on four threads (the caller
// asks for them in auxPar[0]), the split passes and the phased cluster steps
// allocate nothing either.
TEST(SweepAllocations, ThreadedSweepsOfLargeDataAllocateNothing) {
  if (!MORVEX_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocation counting is off under ASan";
  const int n = 70000, N = n / 4;
  std::vector<int> ni(N, 4), y(n), count(n);
  std::vector<double> x(n), ones(n, 1.0), offset(n, 0.0), X(2 * n);
  for (int i = 0; i < n; i++) {
    // Spreads x over -1 to 0.998 without R: i = 3 gives 757 / 500 - 1 = 0.514. The largest
    // product, about 554 million, still fits an int.
    x[i] = ((i * 7919) % 1000) / 500.0 - 1.0;
    // Values 0 to 2; the term i / 4 shifts the pattern from cluster to cluster. For i = 5 this is
    // 156 % 3 = 0.
    y[i] = (i * 31 + i / 4) % 3;
    count[i] = (i * 17 + i / 4) % 4;
    X[2 * i] = 1.0;
    X[2 * i + 1] = x[i];
  }
  // A double because it is passed in the auxPar place, which takes a double pointer. Both lambdas
  // below share it.
  double threads = 4;
  auto cumlogit = [&](Shape shape) {
    TempDir tmp;
    std::string dir = tmp.path;
    char* dirP[] = {&dir[0]};
    int C = 2, p = 1, q = 1, pRE = 1, qRE = 0, zero = 0, REdist = 1, hier = 0;
    std::vector<double> ThetaF = {0.7, -0.7, 0.5}, priorTheta = {0, 0, 0, 0.01, 0.01, 0.01};
    std::vector<double> ThetaRE(N, 0.0), REMeanInvVar = {0.0, 1.0};
    int meanIvar[] = {0, 2}, iter = 0, nsimul[] = {shape.niter, shape.nthin, 1};
    int store[] = {0, 0, 0, 0}, writeAll = 1, prec = 6, err = -1;
    double REMeanPrior[] = {0.0, 0.0}, REInvVarPrior[] = {10.0, 1.0};
    int intP[2] = {0, 0}, intQ[4] = {0, 0, 0, 0}, ipar = 0;
    double dpar = 0;
    std::vector<int> alloc(N, 0);
    // The driver takes pointers to non-const int, while n and N are constants that must only be
    // read through them.
    mcmc_cumlogit(dirP, y.data(), &C, const_cast<int*>(&n), const_cast<int*>(&N), ni.data(),
                  x.data(), ones.data(), &p, &q, ThetaF.data(), priorTheta.data(), ones.data(),
                  nullptr, &pRE, &qRE, &zero, &zero, intP, intQ, ThetaRE.data(), &REdist, &hier,
                  REMeanInvVar.data(), meanIvar, REMeanPrior, REInvVarPrior, &dpar, &ipar, &ipar,
                  &dpar, &dpar, &ipar, &threads, alloc.data(), &iter, nsimul, store, &writeAll,
                  &prec, &err);
    ASSERT_EQ(err, 0);
  };
  auto poisson = [&](Shape shape) {
    TempDir tmp;
    std::string dir = tmp.path;
    char* dirP[] = {&dir[0]};
    int p = 2, pRE = 1, REdist = 1, hier = 0;
    std::vector<double> ThetaF = {0.3, 0.5}, priorTheta = {0, 0, 0.01, 0.01};
    std::vector<double> ThetaRE(N, 0.0), REMeanInvVar = {0.0, 1.0};
    int meanIvar[] = {0, 2}, iter = 0, nsimul[] = {shape.niter, shape.nthin, 1};
    int store[] = {0, 0, 0, 0}, writeAll = 1, prec = 6, err = -1, ipar = 0;
    double REMeanPrior[] = {0.0, 0.0}, REInvVarPrior[] = {10.0, 1.0}, dpar = 0;
    std::vector<int> alloc(N, 0);
    mcmc_poisson(dirP, count.data(), offset.data(), const_cast<int*>(&n), const_cast<int*>(&N),
                 ni.data(), X.data(), &p, ThetaF.data(), priorTheta.data(), ones.data(), &pRE,
                 ThetaRE.data(), &REdist, &hier, REMeanInvVar.data(), meanIvar, REMeanPrior,
                 REInvVarPrior, &dpar, &ipar, &ipar, &dpar, &dpar, &ipar, &threads, alloc.data(),
                 &iter, nsimul, store, &writeAll, &prec, &err);
    ASSERT_EQ(err, 0);
  };
  expectNoAllocationsPerSweepOrRow(cumlogit, "cumulative logit, 4 threads");
  expectNoAllocationsPerSweepOrRow(poisson, "Poisson, 4 threads");
}
