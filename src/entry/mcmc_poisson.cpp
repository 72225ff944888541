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
#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "model/PredictorPoiss.h"
#include "model/gsplineCollapsed.h"
#include "model/interceptShiftPoiss.h"
#include "model/RandomPoiss.h"

namespace {

const char* const kModule = "mcmc_poisson";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

using mcmc_settings::Random;
using mcmc_settings::Settings;

// Everything a run owns, built before any file is touched so that a set-up
// error (bad codes, infinite initial likelihood) leaves the directory alone.
struct Chain {
  MatrixRect<int> y;
  MatrixRect<double> offset;     // the caller's offsets
  MatrixRect<double> offsetTot;  // offset of the block being updated
  MatrixRect<double> logYfact;   // log(y_i!)
  MatrixRect<double> mu, muProp;
  PredictorPoiss fixed;
  RandomPoiss random;
  std::unique_ptr<mcmc_gsplineRE::Run> gspline;  // G-spline random effects
  InterceptShiftPoiss shift;                     // moves.shift
  MatrixRect<int> accept;
  double ll = 0;
};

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
                const double* lambdaPriorPar, const int* identPar, int* alloc, int* iter,
                const int* nsimul, const int* store, const int* writeAll, const int* prec) {
  Settings s;
  s.run = mcmc_output::runSettings(nsimul, store, writeAll, prec);
  s.iter = *iter;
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
    mcmc_gsplineRE::Settings& g = s.gspline;
    g.storeAlloc = store[2] != 0;
    g.storeLogweights = store[3] != 0;
    mcmc_gsplineRE::checkArguments(kModule, *pRE, *pRE, *N, dimPar[0], mean_ivarPrior[1],
                                   REInvVarPrior);
    g.adjusted = mcmc_gsplineRE::poissonAdjusted(kModule, *pRE, r.hierCenter, *p);
    if (*pRE == 1) {
      argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 scale move)",
                        store[3], 0, 3, "store[4]");
      s.moves.shift = (store[3] & 1) != 0;
      s.moves.scaleMove = (store[3] & 2) != 0;
    }
    g.codes = GsplineSettings::decode(dimPar, typePar);
    g.sigmaKnots = sigmaKnots;
    g.lambdaPriorPar = lambdaPriorPar;
    g.identPar = identPar;
    g.lambdaA = lambdaA;
    g.alloc = alloc;
  }
  return s;
}

// log(y_i!), for the counts checked to be non-negative.
void logFactorials(Chain& ch) {
  const int n = ch.y.length();
  const int* y = ch.y.aP();
  double* lyf = ch.logYfact.aP();
  for (int i = 0; i < n; i++) lyf[i] = Rf_lgamma1p(y[i]);
}

// offsetTot = the caller's offset + the other block's linear predictor.
const double* formOffset(Chain& ch, const MatrixRect<double>& otherEta) {
  Vek_BLAS_LAPACK::c_aPlusb(ch.offsetTot.aP(), ch.offset.aP(), otherEta.aP(), ch.offset.length());
  return ch.offsetTot.aP();
}

// Without normal random effects the model has none: any random-effect values
// given stay out of the likelihood, as they stay out of the updates. The fixed
// part is evaluated first, and also without coefficients when it is the only
// part, so that ll and mu are always set.
void initialLogLik(Chain& ch, const Settings& s) {
  static const int order2 = 2;
  if (s.fixed.nTheta > 0 || !s.random.any()) {
    const double* off = s.random.any() ? formOffset(ch, ch.random._eta) : ch.offset.aP();
    ch.fixed.ll_poisson(&ch.ll, ch.mu.aP(), off, ch.y.aP(), ch.logYfact.aP(), order2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
  }
  if (s.random.any()) {
    const double* off = formOffset(ch, ch.fixed._eta);
    ch.random.ll_poisson(&ch.ll, ch.mu.aP(), off, ch.y.aP(), ch.logYfact.aP(), order2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
  }
}

void sweep(Chain& ch, const Settings& s) {
  RandomPoiss& R = ch.random;
  const int* y = ch.y.aP();
  const double* lyf = ch.logYfact.aP();
  if (s.fixed.nTheta > 0) {
    const double* off = s.random.normal() ? formOffset(ch, R._eta) : ch.offset.aP();
    ch.fixed.update1(ch.accept.aP(), &ch.ll, ch.mu.aP(), ch.muProp.aP(), off, y, lyf);
  }
  if (!s.random.normal()) return;
  R.sweep(s.random.hierCenter, [&] {
    R.updateRE1(ch.accept.aP() + 1, &ch.ll, ch.mu.aP(), ch.muProp.aP(),
                formOffset(ch, ch.fixed._eta), y, lyf);
  });
}

void sweepGspline(Chain& ch, const Settings& s) {
  RandomPoiss& R = ch.random;
  mcmc_gsplineRE::Run& G = *ch.gspline;
  const int* y = ch.y.aP();
  const double* lyf = ch.logYfact.aP();
  G.nextSweep();
  if (s.fixed.nTheta > 0)
    ch.fixed.update1(ch.accept.aP(), &ch.ll, ch.mu.aP(), ch.muProp.aP(), formOffset(ch, R._eta),
                     y, lyf);
  // Both moves draw with the allocations summed out; the allocations are
  // drawn right after them.
  if (s.moves.shift)
    ch.shift.update(&ch.ll, &ch.fixed, &R, ch.mu.aP(), ch.offsetTot.aP(), ch.offset.aP(), y, lyf,
                    *G.uni());
  if (s.moves.scaleMove) gsplineCollapsed::drawScale(G.uni(), &R);
  G.updateAlloc(R._Theta, R._REMean);
  const double* off = formOffset(ch, ch.fixed._eta);
  R.updateRE2(ch.accept.aP() + 1, &ch.ll, ch.mu.aP(), ch.muProp.aP(), G.gspline(), off, y, lyf,
              G.alloc());
  G.updateHyper(R, s.random.hierCenter);
}

// The log-likelihood of the model, sum of log Poisson probabilities at mu. The
// running value of the updates leaves out y_i times the offset of the block
// last updated, which for normal random effects holds the fixed-effects
// predictor and so changes from iteration to iteration.
double modelLogLik(const Chain& ch, const Settings& s) {
  const int n = ch.y.length();
  const int* y = ch.y.aP();
  const double* off = ch.offset.aP();
  const double* etaF = ch.fixed._eta.aP();
  const double* etaR = s.random.any() ? ch.random._eta.aP() : nullptr;
  const double* mu = ch.mu.aP();
  const double* lyf = ch.logYfact.aP();
  double ll = 0.0;
  for (int i = 0; i < n; i++) {
    const double logMu = off[i] + etaF[i] + (etaR ? etaR[i] : 0.0);
    ll += (y[i] > 0 ? y[i] * logMu : 0.0) - mu[i] - lyf[i];
  }
  return ll;
}

void storeIteration(mcmc_output::SampleFiles& f, Chain& ch, const Settings& s, int iter,
                    int checkpoint) {
  const bool hc = s.random.hierCenter;
  mcmc_output::writeFirstRows(f, iter, modelLogLik(ch, s), ch.fixed._Theta, s.fixed.nTheta);
  if (s.random.normal())
    mcmc_output::writeNormalRE(f, ch.random, hc, s.run.storeB || checkpoint);
  if (ch.gspline)
    ch.gspline->store(f, ch.random, ch.fixed._Theta, hc, s.run.storeB || checkpoint,
                      s.gspline.storeAlloc || checkpoint,
                      s.gspline.storeLogweights || checkpoint);
  if (s.run.storeFitted) f.write(mcmc_output::fFitted, ch.mu.aP(), ch.mu.length());
}

// Everything of the run from the decoded settings; the directory is touched
// only once the chain is built.
void run(const std::string& dir, const Settings& s, mcmc_output::Ending* ending) {
  const Random& r = s.random;
  const int n = s.data.n;
  const int priorCodes[2] = {s.priors.meanCode, s.priors.invVarCode};
  Chain ch;
  const int columnMajor = 0;
  ch.y = MatrixRect<int>(1, n, s.data.y, columnMajor);
  ch.logYfact = MatrixRect<double>(1, n);
  logFactorials(ch);
  ch.offset = MatrixRect<double>(1, n, s.data.offset, columnMajor);
  ch.offsetTot = ch.offset;
  ch.mu = MatrixRect<double>(1, n);
  ch.muProp = MatrixRect<double>(1, n);
  ch.fixed = PredictorPoiss(s.fixed.p, n, s.fixed.Theta, s.priors.fixed, s.fixed.X);
  ch.random = RandomPoiss(r.design.p, r.N, r.ni, r.design.Theta, r.meanInvVar, r.dist,
                          priorCodes, s.priors.mean, s.priors.invVar, r.design.X);
  if (r.gspline()) {
    ch.gspline.reset(new mcmc_gsplineRE::Run(kModule, r.design.p, r.N, s.gspline,
                                             ch.random._REInvVar.aP(), s.iter, s.run.nthin));
    ch.gspline->checkInitialPrecision(ch.random);
    ch.gspline->setAdjusted(s.gspline.adjusted, r.hierCenter);
  }
  if (s.moves.shift) ch.shift = InterceptShiftPoiss(ch.fixed, ch.random, r.hierCenter);
  if (s.moves.scaleMove && ch.random._prior_for_REInvVar != 2 &&
      ch.random._prior_for_REInvVar != 3)
    errorR("Error in mcmc_poisson: the move of the G-spline scale needs a uniform-SD or gamma "
           "prior of the inverse variance.");
  ch.accept = MatrixRect<int>(1, r.design.p > 0 ? r.N + 1 : 1);
  initialLogLik(ch, s);
  mcmc_output::SampleFiles files(dir, "/expectcount.sim", s.run.prec);
  files.openRun(s.fixed.p > 0, r.design.p > 0, r.hierCenter, s.run.storeFitted);
  if (ch.gspline) ch.gspline->openFiles(files);

  const int next = mcmc_output::iterate(
      s.run, s.iter, files, [&] { ch.gspline ? sweepGspline(ch, s) : sweep(ch, s); },
      [&](int it, int checkpoint) { storeIteration(files, ch, s, it, checkpoint); }, ending);

  // A failed run hands nothing back; one that ended early (Ending) its state.
  ch.fixed._Theta.mat2array(s.fixed.Theta, 0);
  if (r.any())
    mcmc_output::returnRandomEffects(ch.random, r.hierCenter, r.design.Theta, r.meanInvVar);
  if (ch.gspline) ch.gspline->handBack(s.gspline.lambdaA, s.gspline.alloc);
  *s.iterOut = next;
}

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
                  double* sigmaKnots, double* lambdaPriorPar, int* identPar, double*,
                  int* alloc, int* iter,
                  int* nsimul, int* store, int* writeAll, int* prec, int* err) {
  mcmc_output::Ending ending;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    const Settings s = decode(y, offset, n, N, ni, X, p, ThetaF, priorTheta, XRE, pRE, ThetaRE,
                              REdist, hierCenter, REMeanInvVar, mean_ivarPrior, REMeanPrior,
                              REInvVarPrior, lambdaA, dimPar, typePar, sigmaKnots,
                              lambdaPriorPar, identPar, alloc, iter, nsimul, store, writeAll,
                              prec);
    run(dir, s, &ending);
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

}  // extern "C"
