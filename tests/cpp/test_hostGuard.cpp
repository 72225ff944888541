// R's own conditions and interrupts met inside the library: no jump crosses a
// C++ frame. Each entry is called the way R calls it, from a context R can
// jump to (R_ToplevelExec stands for R's caller of .C here: it returns FALSE
// when the jump the entry handed back reached it).
#include <gtest/gtest.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Parse.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "embeddedR.h"
#include "entry/mcmc_cumlogit.h"
#include "entry/mcmc_poisson.h"
#include "entry/mcmc_output.h"

extern "C" int R_interrupts_pending;

namespace {

struct Tracked {
  static int alive;
  Tracked() { alive++; }
  ~Tracked() { alive--; }
};
int Tracked::alive = 0;

// What a call of an entry left behind.
struct Outcome {
  bool returned = false;  // the entry returned to its caller (no R jump)
  bool workDone = false;  // the work ran to its end
  int err = -1;
  std::string stderrText;
};

// Runs f() the way R calls an entry; returns what went to R's error stream.
template <class F>
std::string asR(F f) {
  return testR::captureStderr(
      [](void* d) { R_ToplevelExec([](void* g) { (*static_cast<F*>(g))(); }, d); }, &f);
}

// Evaluates R code with no handler of ours in between (unlike testR::eval).
void evalInR(const char* code) {
  ParseStatus status;
  SEXP text = PROTECT(Rf_mkString(code));
  SEXP exprs = PROTECT(R_ParseVector(text, -1, &status, R_NilValue));
  for (R_xlen_t i = 0; i < XLENGTH(exprs); i++) Rf_eval(VECTOR_ELT(exprs, i), R_GlobalEnv);
  UNPROTECT(2);
}

// Work that draws, holds objects in several C++ frames and ends with a
// protected R call that raises `condition` (R code) when it is not empty.
void deepWork(int levels, const char* condition, Outcome* o) {
  Tracked t;
  if (levels > 0) return deepWork(levels - 1, condition, o);
  unif_rand();
  if (condition[0]) Host::protect([=] { evalInR(condition); });
  o->workDone = true;
}

// Both kinds of entry: with an error flag, and ending through raiseHostError.
Outcome callEntry(const char* condition, bool withFlag,
                  EntryFrame::Rng rng = EntryFrame::drawsRandom) {
  Outcome o;
  Tracked::alive = 0;
  o.stderrText = asR([&] {
    if (withFlag) {
      EntryFrame::withFlag(&o.err, rng, 0, [&] { deepWork(3, condition, &o); });
    } else if (EntryFrame::run(rng, [&] { deepWork(3, condition, &o); })) {
      EntryFrame::raiseHostError();
    }
    o.returned = true;
  });
  return o;
}

double nextUniform() {
  GetRNGstate();
  const double u = unif_rand();
  PutRNGstate();
  return u;
}

double runifAt(const char* seed, int k) {
  double u[8];
  testR::evalDoubles(std::string("set.seed(") + seed + "); runif(" + std::to_string(k) + ")", u, k);
  return u[k - 1];
}

}  // namespace

TEST(HostGuard, ProtectedCallWithoutConditionReturns) {
  int calls = 0;
  Host::protect([&] { calls++; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(Host::jumpPending());
}

TEST(HostGuard, WarningUnderWarn2UnwindsTheLibraryAndGoesOnAsR) {
  for (bool withFlag : {true, false}) {
    testR::eval("options(warn = 2); set.seed(7)");
    const Outcome o = callEntry("warning('pgamma did not converge')", withFlag);
    testR::eval("options(warn = 0)");
    EXPECT_FALSE(o.returned) << "R's jump did not go on, withFlag " << withFlag;
    EXPECT_FALSE(o.workDone);
    EXPECT_EQ(Tracked::alive, 0) << "objects of the C++ frames not released";
    EXPECT_FALSE(Host::jumpPending());
    EXPECT_NE(o.stderrText.find("(converted from warning) pgamma did not converge"),
              std::string::npos)
        << o.stderrText;
    // The one draw before the failure is in the stored state.
    const double next = nextUniform();
    EXPECT_EQ(next, runifAt("7", 2));
  }
}

TEST(HostGuard, WarningWithoutWarn2IsOnlyAWarning) {
  testR::eval("options(warn = 1)");
  const Outcome o = callEntry("warning('only a warning')", true);
  testR::eval("options(warn = 0)");
  EXPECT_TRUE(o.returned);
  EXPECT_TRUE(o.workDone);
  EXPECT_EQ(o.err, 0);
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_NE(o.stderrText.find("only a warning"), std::string::npos);
}

TEST(HostGuard, ErrorsOfRItselfGoOnToo) {
  const Outcome o = callEntry("stop('an R error')", true, EntryFrame::noRandom);
  EXPECT_FALSE(o.returned);
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_NE(o.stderrText.find("an R error"), std::string::npos);
}

TEST(HostGuard, MalformedSeedUnderWarn2StopsBeforeAnyWork) {
  testR::eval("options(warn = 2); .Random.seed <- 'not a seed'");
  const Outcome o = callEntry("", true);
  testR::eval("options(warn = 0); rm(.Random.seed)");
  EXPECT_FALSE(o.returned);
  EXPECT_FALSE(o.workDone);
  EXPECT_NE(o.stderrText.find("(converted from warning) '.Random.seed'"), std::string::npos)
      << o.stderrText;
}

TEST(HostGuard, RandomStateThatCannotBeStoredEndsTheCallAfterTheWork) {
  // A jump of PutRNGstate in the guard's destructor alone, and one while the
  // jump of a failed protected call is pending (R reports the first).
  struct Case {
    const char* condition;
    const char* reported;
  } cases[] = {{"", "locked binding"},
               {"warning('first')", "(converted from warning) first"}};
  for (const Case& c : cases) {
    testR::eval("options(warn = 2); set.seed(3); lockBinding('.Random.seed', globalenv())");
    const Outcome o = callEntry(c.condition, true);
    testR::eval("unlockBinding('.Random.seed', globalenv()); options(warn = 0)");
    EXPECT_FALSE(o.returned) << c.condition;
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_FALSE(Host::jumpPending());
    EXPECT_NE(o.stderrText.find(c.reported), std::string::npos) << o.stderrText;
  }
}

TEST(HostGuard, InjectedFaultFiresAtTheNthProtectedCall) {
  testR::eval("options(warn = 2); fault <- quote(warning('injected'))");
  Host::injectFault(3, Rf_findVar(Rf_install("fault"), R_GlobalEnv));
  int calls = 0;
  bool returned = false;
  const std::string printed = asR([&] {
    int err = 0;
    EntryFrame::withFlag(&err, EntryFrame::noRandom, 0, [&] {
      for (int i = 0; i < 5; i++) Host::protect([&] { calls++; });
    });
    returned = true;
  });
  testR::eval("options(warn = 0); rm(fault)");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(returned);
  EXPECT_NE(printed.find("(converted from warning) injected"), std::string::npos) << printed;
}

// ------------------------------------------------- interrupts in the drivers

namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/morvex_guard_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  int rows(const char* name) const {
    std::ifstream in(path + name);
    int k = 0;
    for (std::string line; std::getline(in, line);) k++;
    return k;
  }
};

// A chain of `niter` iterations of `nthin` sweeps of the Poisson driver
// (normal random intercepts, uniform-SD prior) or of the cumulative-logit
// driver.
struct ChainRun {
  int err = -1, iter = 0;
  std::vector<double> ThetaF;
};

ChainRun poisson(const TempDir& dir, int niter, int nthin) {
  static const int n = 20, N = 5;
  std::vector<int> y(n), ni(N, 4);
  std::vector<double> X(2 * n), offset(n, 0.0), ones(n, 1.0);
  for (int i = 0; i < n; i++) {
    y[i] = i % 4;
    X[2 * i] = 1.0;
    X[2 * i + 1] = (i % 5) * 0.25 - 0.5;
  }
  ChainRun r;
  r.ThetaF = {0.3, 0.5};
  std::string d = dir.path;
  char* dirP[] = {&d[0]};
  int nn = n, NN = N, p = 2, pRE = 1, REdist = 1, hier = 0, ipar = 0;
  std::vector<double> priorTheta = {0, 0, 0.01, 0.01}, ThetaRE(N, 0.0), REMeanInvVar = {0.0, 1.0};
  int meanIvar[] = {0, 2}, nsimul[] = {niter, nthin, 1}, store[] = {0, 0, 0, 0};
  int writeAll = 1, prec = 6;
  double REMeanPrior[] = {0.0, 0.0}, REInvVarPrior[] = {10.0}, dpar = 0;
  std::vector<int> alloc(N, 0);
  mcmc_poisson(dirP, y.data(), offset.data(), &nn, &NN, ni.data(), X.data(), &p, r.ThetaF.data(),
               priorTheta.data(), ones.data(), &pRE, ThetaRE.data(), &REdist, &hier,
               REMeanInvVar.data(), meanIvar, REMeanPrior, REInvVarPrior, &dpar, &ipar, &ipar,
               &dpar, &dpar, &ipar, &dpar, alloc.data(), &r.iter, nsimul, store, &writeAll, &prec,
               &r.err);
  return r;
}

ChainRun cumlogit(const TempDir& dir, int niter, int nthin) {
  static const int n = 20, N = 5, C = 2;
  std::vector<int> y(n), ni(N, 4);
  std::vector<double> x(n), ones(n, 1.0);
  for (int i = 0; i < n; i++) {
    y[i] = i % 3;
    x[i] = (i % 5) * 0.25 - 0.5;
  }
  ChainRun r;
  r.ThetaF = {0.7, -0.7, 0.2};
  std::string d = dir.path;
  char* dirP[] = {&d[0]};
  int nn = n, NN = N, CC = C, p = 1, q = 1, pRE = 1, qRE = 0, zero = 0, REdist = 1, hier = 0;
  std::vector<double> priorTheta = {0, 0, 0, 0.01, 0.01, 0.01};
  std::vector<double> ThetaRE(N, 0.0), REMeanInvVar = {0.0, 1.0};
  int meanIvar[] = {0, 2}, nsimul[] = {niter, nthin, 1}, store[] = {0, 0, 0, 0};
  int writeAll = 1, prec = 6, intP[2] = {0, 0}, intQ[4] = {0, 0, 0, 0}, ipar = 0;
  double REMeanPrior[] = {0.0, 0.0}, REInvVarPrior[] = {10.0}, dpar = 0;
  std::vector<int> alloc(N, 0);
  mcmc_cumlogit(dirP, y.data(), &CC, &nn, &NN, ni.data(), x.data(), ones.data(), &p, &q,
                r.ThetaF.data(), priorTheta.data(), ones.data(), nullptr, &pRE, &qRE, &zero, &zero,
                intP, intQ, ThetaRE.data(), &REdist, &hier, REMeanInvVar.data(), meanIvar,
                REMeanPrior, REInvVarPrior, &dpar, &ipar, &ipar, &dpar, &dpar, &ipar, &dpar,
                alloc.data(), &r.iter, nsimul, store, &writeAll, &prec, &r.err);
  return r;
}

using Driver = ChainRun (*)(const TempDir&, int, int);

// A driver run with R's console output captured.
ChainRun quietRun(Driver driver, const TempDir& dir, int niter, int nthin) {
  ChainRun r;
  std::function<void()> call = [&] { r = driver(dir, niter, nthin); };
  testR::captureStdout([](void* f) { (*static_cast<std::function<void()>*>(f))(); }, &call);
  return r;
}

std::vector<double> rngState() {
  std::vector<double> seed(626);
  seed.resize(static_cast<size_t>(testR::evalDoubles(".Random.seed", seed.data(), 626)));
  return seed;
}

}  // namespace

TEST(HostGuard, PendingInterruptEndsADriverRunAfterOneIterationWithPrintingOnAndOff) {
  struct Case {
    Driver driver;
    const char* name;
    bool progress;
  } cases[] = {{poisson, "poisson", true}, {poisson, "poisson", false},
               {cumlogit, "cumlogit", true}, {cumlogit, "cumlogit", false}};
  for (const Case& c : cases) {
    TempDir dir;
    const bool before = Host::progressOn();
    Host::setProgress(c.progress);
    usleep(60 * 1000);  // the interrupt check's period has passed
    R_interrupts_pending = 1;
    ChainRun r;
    std::function<void()> call = [&] { r = c.driver(dir, 100000, 1); };
    testR::captureStdout([](void* f) { (*static_cast<std::function<void()>*>(f))(); }, &call);
    Host::setProgress(before);
    EXPECT_EQ(r.err, mcmc_output::kInterrupted) << c.name << " progress " << c.progress;
    EXPECT_EQ(r.iter, 2) << "one iteration done, counter one past it";
    EXPECT_EQ(dir.rows("/iteration.sim"), 1);
    EXPECT_EQ(dir.rows("/loglik.sim"), 1);
    EXPECT_EQ(dir.rows("/varR.sim"), 1);
    EXPECT_FALSE(R_interrupts_pending);
    // The next call is not taken for interrupted.
    TempDir again;
    ChainRun next;
    call = [&] { next = c.driver(again, 3, 1); };
    testR::captureStdout([](void* f) { (*static_cast<std::function<void()>*>(f))(); }, &call);
    EXPECT_EQ(next.err, 0);
    EXPECT_EQ(next.iter, 4);
  }
}

// Iterations of many sweeps: an interrupt ends the run after the sweep in
// progress unless the rest of the iteration takes under
// mcmc_output::kFinishSeconds; the state handed back is then the one after the
// sweeps done (here one: the interrupt is pending at the first check).
TEST(HostGuard, InterruptWithinAnIterationEndsItAfterTheSweepOrWaitsForAShortRest) {
  const int huge = 1000000000;
  struct Case {
    Driver driver;
    const char* name;
    int nthin;
    int err, iter, rows;  // what the interrupted run gives
    int refThin;          // its state: that of one iteration of refThin sweeps
  } cases[] = {{poisson, "poisson", huge, mcmc_output::kInterruptedInIteration, 1, 0, 1},
               {cumlogit, "cumlogit", huge, mcmc_output::kInterruptedInIteration, 1, 0, 1},
               // A short rest: 3 sweeps, which a loaded machine cannot make look
               // longer than kFinishSeconds.
               {poisson, "poisson", 3, mcmc_output::kInterrupted, 2, 1, 3},
               {cumlogit, "cumlogit", 3, mcmc_output::kInterrupted, 2, 1, 3}};
  for (const Case& c : cases) {
    testR::eval("set.seed(4)");
    TempDir one;
    const ChainRun ref = quietRun(c.driver, one, 1, c.refThin);
    const std::vector<double> refSeed = rngState();
    testR::eval("set.seed(4)");
    TempDir dir;
    usleep(60 * 1000);  // the interrupt check's period has passed
    R_interrupts_pending = 1;
    const ChainRun r = quietRun(c.driver, dir, 3, c.nthin);
    EXPECT_EQ(r.err, c.err) << c.name << " nthin " << c.nthin;
    EXPECT_EQ(r.iter, c.iter) << c.name << " nthin " << c.nthin;
    EXPECT_EQ(dir.rows("/iteration.sim"), c.rows);
    EXPECT_EQ(dir.rows("/loglik.sim"), c.rows);
    EXPECT_EQ(r.ThetaF, ref.ThetaF) << c.name << " nthin " << c.nthin;
    EXPECT_EQ(rngState(), refSeed) << c.name << " nthin " << c.nthin;
    EXPECT_FALSE(R_interrupts_pending);
  }
}

// The deadline R sets for max_time ends a run after the iteration in progress,
// or within one whose rest takes longer than kFinishSeconds.
TEST(HostGuard, DeadlineEndsARunAfterTheIterationOrWithinALongOne) {
  struct NoDeadlineAfter {
    ~NoDeadlineAfter() { Host::setDeadline(R_PosInf); }
  } noDeadlineAfter;
  struct Case {
    double seconds;
    int nthin;
    int err, iter, rows;
  } cases[] = {{0, 1, mcmc_output::kDeadline, 2, 1},
               {0, 3, mcmc_output::kDeadline, 2, 1},
               {0.2, 1000000000, mcmc_output::kDeadlineInIteration, 1, 0}};
  for (Driver driver : {poisson, cumlogit}) {
    for (const Case& c : cases) {
      TempDir dir;
      Host::setDeadline(c.seconds);
      const ChainRun r = quietRun(driver, dir, 3, c.nthin);
      EXPECT_EQ(r.err, c.err) << "nthin " << c.nthin;
      EXPECT_EQ(r.iter, c.iter) << "nthin " << c.nthin;
      EXPECT_EQ(dir.rows("/iteration.sim"), c.rows);
    }
    Host::setDeadline(R_PosInf);
    TempDir dir;
    EXPECT_EQ(quietRun(driver, dir, 3, 200).err, 0) << "no deadline once cleared";
  }
}
