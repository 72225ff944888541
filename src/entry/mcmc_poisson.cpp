#include "entry/mcmc_poisson.h"

#include <R.h>
#include <Rmath.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/MatrixRect.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "core/threadPool.h"
#include "entry/mcmc_driver.h"
#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "model/PredictorPoiss.h"
#include "model/gsplineCollapsed.h"
#include "model/interceptShiftPoiss.h"
#include "model/obsBlocks.h"
#include "model/RandomPoiss.h"

namespace {

const char* const kModule = "mcmc_poisson";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

using mcmc_settings::Random;
using mcmc_settings::Settings;

// Sizes, codes and counts are checked before anything is built: each of them
// indexes the caller's arrays or the model's own. Sizes are formed in a wide
// type.
void checkArguments(const Settings& s, const int* y, int n, int N, const int* ni,
                    const int* mean_ivarPrior, int iter) {
  using argCheck::product;
  const argCheck::Entry& e = kEntry;
  const int p = s.fixed.p, pRE = s.random.design.p;
  mcmc_output::checkREdist(s.random.dist, kModule);
  argCheck::atLeast(e, "the number of observations", n, 0, "n");
  argCheck::atLeast(e, "the number of clusters", N, 0, "N");
  argCheck::atLeast(e, "the number of rows of X", p, 0, "p");
  argCheck::atLeast(e, "the number of rows of XRE", pRE, 0, "pRE");

  // Lengths of the caller's arrays and of the model's own.
  argCheck::lengthsFit(
      e, {{"the length p*n of X", product({p, n}), "p, n"},
          {"the length 2 p of priorTheta", product({2, p}), "p"},
          {"the length pRE*n of XRE", product({pRE, n}), "pRE, n"},
          {"the length pRE*N of ThetaRE", product({pRE, N}), "pRE, N"},
          {"the length of REMeanInvVar (means and packed inverse variance)",
           pRE + argCheck::packedLength(pRE), "pRE"},
          {"the work space 2 pRE^2 of the inverse-variance update", product({2, pRE, pRE}),
           "pRE"},
          {"the number N + 1 of acceptance counters", N + 1LL, "N"}});

  argCheck::clusterSizes(e, ni, N, n, "ni");
  // A negative count has no log(y!) (and would make the host warn).
  argCheck::require(e, argCheck::firstOutside(y, n, 0, INT_MAX) < 0,
                    "Counts y must be non-negative", nullptr);
  argCheck::require(e, !s.random.normal() || pRE > 0,
                    "Normal random effects (REdist = 1) need random-effect covariates", "pRE");
  mcmc_output::checkREPriorCodes(s.random.dist, pRE, mean_ivarPrior, kModule);
  mcmc_output::checkRunSettings(s.run, iter, kModule);
}

// The decoder of the entry: the caller's arrays, checked, into named settings.
// store: [0] fitted values, [1] b at every stored iteration; under G-spline
// random effects [2] allocations and [3] log-weights at every stored
// iteration, and under one G-spline random effect the moves in the bits of
// [3]: 1 the intercept shift, 2 the move of the G-spline scale. Under normal
// random effects [2] and [3] are idle.
Settings decode(const int* y, const double* offset, const int* n, const int* N, const int* ni,
                const double* X, const int* p, double* ThetaF, const double* priorTheta,
                const double* XRE, const int* pRE, double* ThetaRE, const int* REdist,
                const int* hierCenter, double* REMeanInvVar, const int* mean_ivarPrior,
                const double* REMeanPrior, const double* REInvVarPrior, double* lambdaA,
                const int* dimPar, const int* typePar, const double* sigmaKnots,
                const double* lambdaPriorPar, const int* identPar, const double* auxPar,
                int* alloc, int* iter, const int* nsimul, const int* store, const int* writeAll, const int* prec) {
  Settings s;
  s.run = mcmc_output::runSettings(nsimul, store, writeAll, prec);
  s.iter = *iter;
  s.threads = mcmc_settings::decodeThreads(auxPar);
  s.iterOut = iter;
  Random& r = s.random;
  r.dist = *REdist;
  r.hierCenter = *hierCenter != 0;
  s.fixed.p = *p;
  r.design.p = *pRE;
  checkArguments(s, y, *n, *N, ni, mean_ivarPrior, *iter);
  s.data = {*n, y, 1, offset};
  s.fixed.X = X;
  s.fixed.Theta = ThetaF;
  s.fixed.nTheta = *p;
  r.design.X = XRE;
  r.design.Theta = ThetaRE;
  r.design.nTheta = *pRE;
  r.N = *N;
  r.ni = ni;
  r.meanInvVar = REMeanInvVar;
  s.priors = {priorTheta, mean_ivarPrior[0], mean_ivarPrior[1], REMeanPrior, REInvVarPrior};
  if (r.gspline()) {
    mcmc_gsplineRE::checkArguments(kModule, *pRE, *pRE, *N, dimPar[0], mean_ivarPrior[1],
                                   REInvVarPrior);
    s.gspline.adjusted = mcmc_gsplineRE::poissonAdjusted(kModule, *pRE, r.hierCenter, *p);
    if (*pRE == 1) {
      argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 scale move)",
                        store[3], 0, 3, "store[4]");
      s.moves.shift = (store[3] & 1) != 0;
      s.moves.scaleMove = (store[3] & 2) != 0;
    }
    mcmc_gsplineRE::decodeArrays(s.gspline, store, dimPar, typePar, sigmaKnots, lambdaPriorPar,
                                 identPar, lambdaA, alloc);
  }
  return s;
}

// The Poisson family: expected counts as fitted values, each block updated
// with the caller's offset plus the other block's eta, and the model's
// log-likelihood stored (modelLogLik). Its one location direction with a flat
// likelihood is the fixed intercept against the random intercepts, so its
// moves (the intercept shift and the G-spline scale) exist only under one
// G-spline random effect, where the allocations block them; under normal
// random effects the ordinary updates mix well and there are none.
struct FamilyPoisson {
  static const char* module() { return kModule; }
  static const char* fittedFile() { return "/expectcount.sim"; }

  MatrixRect<int> y;
  MatrixRect<double> offset;     // the caller's offsets
  MatrixRect<double> offsetTot;  // offset of the block being updated
  MatrixRect<double> logYfact;   // log(y_i!)
  MatrixRect<double> mu, muProp;
  PredictorPoiss fixed;
  RandomPoiss random;
  std::unique_ptr<ThreadPool> pool;  // s.threads, for the passes of both blocks
  mutable std::vector<double> llBlocks;  // modelLogLik() per block of observations
  InterceptShiftPoiss shift;  // moves.shift

  void build(const Settings& s) {
    const Random& r = s.random;
    const int n = s.data.n;
    const int priorCodes[2] = {s.priors.meanCode, s.priors.invVarCode};
    const int columnMajor = 0;
    y = MatrixRect<int>(1, n, s.data.y, columnMajor);
    logYfact = MatrixRect<double>(1, n);
    logFactorials();
    offset = MatrixRect<double>(1, n, s.data.offset, columnMajor);
    offsetTot = offset;
    mu = MatrixRect<double>(1, n);
    muProp = MatrixRect<double>(1, n);
    fixed = PredictorPoiss(s.fixed.p, n, s.fixed.Theta, s.priors.fixed, s.fixed.X);
    random = RandomPoiss(r.design.p, r.N, r.ni, r.design.Theta, r.meanInvVar, r.dist, priorCodes,
                         s.priors.mean, s.priors.invVar, r.design.X);
    // Data of one block have no passes to split: no threads are started.
    pool.reset(new ThreadPool(n > ObsBlocks::kSize ? s.threads : 1));
    fixed.usePool(pool.get());
    random.usePool(pool.get());
    llBlocks.assign(ObsBlocks::count(n), 0.0);
  }

  void buildMoves(const Settings& s) {
    if (s.moves.shift) shift = InterceptShiftPoiss(fixed, random, s.random.hierCenter);
    if (s.moves.scaleMove && random._prior_for_REInvVar != 2 && random._prior_for_REInvVar != 3)
      errorR("Error in mcmc_poisson: the move of the G-spline scale needs a uniform-SD or gamma "
             "prior of the inverse variance.");
  }

  // Without random effects the model has none: any random-effect values
  // given stay out of the likelihood, as they stay out of the updates. The
  // fixed part is evaluated first, and also without coefficients when it is
  // the only part, so that ll and mu are always set.
  void initialLogLik(double* ll, const Settings& s) {
    static const int order2 = 2;
    if (s.fixed.nTheta > 0 || !s.random.any()) {
      fixed.ll_poisson(ll, mu.aP(), fixedOffset(s), y.aP(), logYfact.aP(), order2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
    }
    if (s.random.any()) {
      random.ll_poisson(ll, mu.aP(), formOffset(fixed._eta), y.aP(), logYfact.aP(), order2);
      if (!R_finite(*ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
    }
  }

  void updateFixed(int* accept, double* ll, const Settings& s) {
    fixed.update1(accept, ll, mu.aP(), muProp.aP(), fixedOffset(s), y.aP(), logYfact.aP());
  }
  void updateRE1(int* accept, double* ll) {
    random.updateRE1(accept, ll, mu.aP(), muProp.aP(), formOffset(fixed._eta), y.aP(),
                     logYfact.aP());
  }
  void updateRE2(int* accept, double* ll, mcmc_gsplineRE::Run& G) {
    random.updateRE2(accept, ll, mu.aP(), muProp.aP(), G.gspline(), formOffset(fixed._eta),
                     y.aP(), logYfact.aP(), G.alloc());
  }

  void movesNormal(double*, const Settings&) {}
  void movesCollapsed(double* ll, mcmc_gsplineRE::Run& G, const Settings& s) {
    if (s.moves.shift)
      shift.update(ll, &fixed, &random, mu.aP(), offsetTot.aP(), offset.aP(), y.aP(),
                   logYfact.aP(), *G.uni());
    if (s.moves.scaleMove) gsplineCollapsed::drawScale(G.uni(), &random);
  }
  void movesAfterHyper(double*, mcmc_gsplineRE::Run&, const Settings&) {}

  double storedLogLik(double, const Settings& s) const { return modelLogLik(s); }
  const MatrixRect<double>& fitted() const { return mu; }

 private:
  // log(y_i!), for the counts checked to be non-negative.
  void logFactorials() {
    const int n = y.length();
    const int* yy = y.aP();
    double* lyf = logYfact.aP();
    for (int i = 0; i < n; i++) lyf[i] = Rf_lgamma1p(yy[i]);
  }

  // offsetTot = the caller's offset + the other block's linear predictor.
  const double* formOffset(const MatrixRect<double>& otherEta) {
    ObsBlocks::forBlocks(pool.get(), offset.length(), [&](int i, int len) {
      Vek_BLAS_LAPACK::c_aPlusb(offsetTot.aP() + i, offset.aP() + i, otherEta.aP() + i, len);
    });
    return offsetTot.aP();
  }
  const double* fixedOffset(const Settings& s) {
    return s.random.any() ? formOffset(random._eta) : offset.aP();
  }

  // The log-likelihood of the model, sum of log Poisson probabilities at mu.
  // The running value of the updates leaves out y_i times the offset of the
  // block last updated, which for normal random effects holds the
  // fixed-effects predictor and so changes from iteration to iteration.
  double modelLogLik(const Settings& s) const {
    const int n = y.length();
    const int* yy = y.aP();
    const double* off = offset.aP();
    const double* etaF = fixed._eta.aP();
    const double* etaR = s.random.any() ? random._eta.aP() : nullptr;
    const double* m = mu.aP();
    const double* lyf = logYfact.aP();
    // Summed block by block over large data (ObsBlocks).
    return ObsBlocks::sumBlocks(pool.get(), n, llBlocks.data(), [&](int start, int len) {
      double ll = 0.0;
      for (int i = start; i < start + len; i++) {
        const double logMu = off[i] + etaF[i] + (etaR ? etaR[i] : 0.0);
        ll += (yy[i] > 0 ? yy[i] * logMu : 0.0) - m[i] - lyf[i];
      }
      return ll;
    });
  }
};

}  // namespace

extern "C" {

void print_iter_infoP(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter) {
  mcmc_output::printProgress(flag, backs, iter, nwrite, lastIter);
}

void mcmc_poisson(char** dirP, int* y, double* offset, int* n, int* N, int* ni,
                  double* X, int* p, double* ThetaF, double* priorTheta,
                  double* XRE, int* pRE, double* ThetaRE, int* REdist, int* hierCenter,
                  double* REMeanInvVar, int* mean_ivarPrior, double* REMeanPrior,
                  double* REInvVarPrior, double* lambdaA, int* dimPar, int* typePar,
                  double* sigmaKnots, double* lambdaPriorPar, int* identPar, double* auxPar,
                  int* alloc, int* iter,
                  int* nsimul, int* store, int* writeAll, int* prec, int* err) {
  mcmc_output::Ending ending;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    const Settings s = decode(y, offset, n, N, ni, X, p, ThetaF, priorTheta, XRE, pRE, ThetaRE,
                              REdist, hierCenter, REMeanInvVar, mean_ivarPrior, REMeanPrior,
                              REInvVarPrior, lambdaA, dimPar, typePar, sigmaKnots,
                              lambdaPriorPar, identPar, auxPar, alloc, iter, nsimul, store,
                              writeAll, prec);
    mcmc_driver::run<FamilyPoisson>(dir, s, &ending);
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

}  // extern "C"
