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
#include "model/PredictorPoiss.h"
#include "model/gsplineCollapsed.h"
#include "model/interceptShiftPoiss.h"
#include "model/RandomPoiss.h"

namespace {

const char* const kModule = "mcmc_poisson";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

struct Settings {
  mcmc_output::RunSettings run;
  int REdist, hierCenter;
  int p, pRE;
  int storeAlloc = 0, storeLogweights = 0;               // store[2], store[3] (G-spline)
  // Under one G-spline random effect (where store[3] is idle) its bits 1 and
  // 2: add the intercept shift, the move of the G-spline scale.
  int shift = 0, scaleMoves = 0;
  std::vector<mcmc_gsplineRE::AdjustedSource> adjusted;  // G-spline
  bool normal() const { return REdist == RandomPoiss::Normal; }
  // Random effects in the model (normal or G-spline).
  bool withRE() const { return REdist != RandomPoiss::None; }
};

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
  std::unique_ptr<mcmc_gsplineRE::Run> gspline;  // REdist = 2
  InterceptShiftPoiss shift;                     // s.shift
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
  mcmc_output::checkREdist(s.REdist, kModule);
  argCheck::atLeast(e, "the number of observations", n, 0, "n");
  argCheck::atLeast(e, "the number of clusters", N, 0, "N");
  argCheck::atLeast(e, "the number of rows of X", s.p, 0, "p");
  argCheck::atLeast(e, "the number of rows of XRE", s.pRE, 0, "pRE");

  // Lengths of the caller's arrays and of the model's own.
  argCheck::lengthsFit(
      e, {{"the length p*n of X", product({s.p, n}), "p, n"},
          {"the length 2 p of priorTheta", product({2, s.p}), "p"},
          {"the length pRE*n of XRE", product({s.pRE, n}), "pRE, n"},
          {"the length pRE*N of ThetaRE", product({s.pRE, N}), "pRE, N"},
          {"the length of REMeanInvVar (means and packed inverse variance)",
           s.pRE + argCheck::packedLength(s.pRE), "pRE"},
          {"the work space 2 pRE^2 of the inverse-variance update", product({2, s.pRE, s.pRE}),
           "pRE"},
          {"the number N + 1 of acceptance counters", N + 1LL, "N"}});

  argCheck::clusterSizes(e, ni, N, n, "ni");
  // A negative count has no log(y!) (and would make the host warn).
  argCheck::require(e, argCheck::firstOutside(y, n, 0, INT_MAX) < 0,
                    "Counts y must be non-negative", nullptr);
  argCheck::require(e, !s.normal() || s.pRE > 0,
                    "Normal random effects (REdist = 1) need random-effect covariates", "pRE");
  mcmc_output::checkREPriorCodes(s.REdist, s.pRE, mean_ivarPrior, kModule);
  mcmc_output::checkRunSettings(s.run, iter, kModule);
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
  if (s.p > 0 || !s.withRE()) {
    const double* off = s.withRE() ? formOffset(ch, ch.random._eta) : ch.offset.aP();
    ch.fixed.ll_poisson(&ch.ll, ch.mu.aP(), off, ch.y.aP(), ch.logYfact.aP(), order2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
  }
  if (s.withRE()) {
    const double* off = formOffset(ch, ch.fixed._eta);
    ch.random.ll_poisson(&ch.ll, ch.mu.aP(), off, ch.y.aP(), ch.logYfact.aP(), order2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
  }
}

void sweep(Chain& ch, const Settings& s) {
  RandomPoiss& R = ch.random;
  const int* y = ch.y.aP();
  const double* lyf = ch.logYfact.aP();
  if (s.p > 0) {
    const double* off = s.normal() ? formOffset(ch, R._eta) : ch.offset.aP();
    ch.fixed.update1(ch.accept.aP(), &ch.ll, ch.mu.aP(), ch.muProp.aP(), off, y, lyf);
  }
  if (!s.normal()) return;
  R.sweep(s.hierCenter, [&] {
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
  if (s.p > 0)
    ch.fixed.update1(ch.accept.aP(), &ch.ll, ch.mu.aP(), ch.muProp.aP(), formOffset(ch, R._eta),
                     y, lyf);
  // Both moves draw with the allocations summed out; the allocations are
  // drawn right after them.
  if (s.shift)
    ch.shift.update(&ch.ll, &ch.fixed, &R, ch.mu.aP(), ch.offsetTot.aP(), ch.offset.aP(), y, lyf,
                    *G.uni());
  if (s.scaleMoves) gsplineCollapsed::drawScale(G.uni(), &R);
  G.updateAlloc(R._Theta, R._REMean);
  const double* off = formOffset(ch, ch.fixed._eta);
  R.updateRE2(ch.accept.aP() + 1, &ch.ll, ch.mu.aP(), ch.muProp.aP(), G.gspline(), off, y, lyf,
              G.alloc());
  G.updateHyper(R, s.hierCenter);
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
  const double* etaR = s.withRE() ? ch.random._eta.aP() : nullptr;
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
  mcmc_output::writeFirstRows(f, iter, modelLogLik(ch, s), ch.fixed._Theta, s.p);
  if (s.normal())
    mcmc_output::writeNormalRE(f, ch.random, s.hierCenter, s.run.storeB || checkpoint);
  if (ch.gspline)
    ch.gspline->store(f, ch.random, ch.fixed._Theta, s.hierCenter, s.run.storeB || checkpoint,
                      s.storeAlloc || checkpoint, s.storeLogweights || checkpoint);
  if (s.run.storeFitted) f.write(mcmc_output::fFitted, ch.mu.aP(), ch.mu.length());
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
                  double* sigmaKnots, double* lambdaPriorPar, int* identPar, double* auxPar,
                  int* alloc, int* iter,
                  int* nsimul, int* store, int* writeAll, int* prec, int* err) {
  mcmc_output::Ending ending;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    Settings s;
    s.run = mcmc_output::runSettings(nsimul, store, writeAll, prec);
    s.REdist = *REdist;
    s.hierCenter = *hierCenter;
    s.p = *p;
    s.pRE = *pRE;
    checkArguments(s, y, *n, *N, ni, mean_ivarPrior, *iter);
    const mcmc_gsplineRE::Args gsArgs{lambdaA, dimPar,   typePar, sigmaKnots,
                                      lambdaPriorPar, identPar, auxPar,  alloc};
    if (s.REdist == RandomPoiss::Gspline) {
      s.storeAlloc = store[2];
      s.storeLogweights = store[3];
      mcmc_gsplineRE::checkArguments(kModule, s.pRE, s.pRE, *N, gsArgs, mean_ivarPrior,
                                     REInvVarPrior);
      s.adjusted = mcmc_gsplineRE::poissonAdjusted(kModule, s.pRE, s.hierCenter, s.p);
      if (s.pRE == 1) {
        argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 scale move)",
                          store[3], 0, 3, "store[4]");
        s.shift = store[3] & 1;
        s.scaleMoves = (store[3] & 2) != 0;
      }
    }

    Chain ch;
    const int columnMajor = 0;
    ch.y = MatrixRect<int>(1, *n, y, columnMajor);
    ch.logYfact = MatrixRect<double>(1, *n);
    logFactorials(ch);
    ch.offset = MatrixRect<double>(1, *n, offset, columnMajor);
    ch.offsetTot = ch.offset;
    ch.mu = MatrixRect<double>(1, *n);
    ch.muProp = MatrixRect<double>(1, *n);
    ch.fixed = PredictorPoiss(*p, *n, ThetaF, priorTheta, X);
    ch.random = RandomPoiss(*pRE, *N, ni, ThetaRE, REMeanInvVar, *REdist, mean_ivarPrior,
                            REMeanPrior, REInvVarPrior, XRE);
    if (s.REdist == RandomPoiss::Gspline) {
      ch.gspline.reset(new mcmc_gsplineRE::Run(kModule, s.pRE, *N, gsArgs,
                                               ch.random._REInvVar.aP(), *iter, s.run.nthin));
      ch.gspline->checkInitialPrecision(ch.random);
      ch.gspline->setAdjusted(s.adjusted, s.hierCenter);
    }
    if (s.shift) ch.shift = InterceptShiftPoiss(ch.fixed, ch.random, s.hierCenter);
    if (s.scaleMoves && ch.random._prior_for_REInvVar != 2 && ch.random._prior_for_REInvVar != 3)
      errorR("Error in mcmc_poisson: the move of the G-spline scale needs a uniform-SD or gamma "
             "prior of the inverse variance.");
    ch.accept = MatrixRect<int>(1, s.pRE > 0 ? *N + 1 : 1);
    initialLogLik(ch, s);
    mcmc_output::SampleFiles files(dir, "/expectcount.sim", s.run.prec);
    files.openRun(s.p > 0, s.pRE > 0, s.hierCenter, s.run.storeFitted);
    if (ch.gspline) ch.gspline->openFiles(files);

    const int next = mcmc_output::iterate(
        s.run, *iter, files,
        [&] { ch.gspline ? sweepGspline(ch, s) : sweep(ch, s); },
        [&](int it, int checkpoint) { storeIteration(files, ch, s, it, checkpoint); },
        &ending);

    // A failed run hands nothing back; one that ended early (Ending) its state.
    ch.fixed._Theta.mat2array(ThetaF, 0);
    if (s.withRE())
      mcmc_output::returnRandomEffects(ch.random, s.hierCenter, ThetaRE, REMeanInvVar);
    if (ch.gspline) ch.gspline->handBack(lambdaA, alloc);
    *iter = next;
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

}  // extern "C"
