#include "entry/mcmc_cumlogit.h"

#include <R.h>
#include <Rmath.h>

#include <memory>
#include <string>
#include <vector>

#include "core/MatrixRect.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/cumlogitSizes.h"
#include "entry/mcmc_gsplineRE.h"
#include "entry/mcmc_output.h"
#include "entry/mcmc_settings.h"
#include "model/PredictorCL.h"
#include "model/RandomCL.h"
#include "model/gsplineCollapsed.h"
#include "model/ll_cumlogit.h"
#include "model/interweaveSD.h"
#include "model/thresholdShift.h"

namespace {

const char* const kModule = "mcmc_cumlogit";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

using mcmc_settings::Random;
using mcmc_settings::Settings;

// Everything a run owns, built before any file is touched so that a set-up
// error (bad codes, infinite initial likelihood) leaves the directory alone.
struct Chain {
  MatrixRect<int> y;
  MatrixRect<double> prob, probProp;
  PredictorCL fixed;
  RandomCL random;
  std::unique_ptr<mcmc_gsplineRE::Run> gspline;  // G-spline random effects
  ThresholdShift shift;                          // moves.shift, moves.interweave
  InterweaveSD interweave;                       // moves.interweave
  int acceptSD = 0;
  MatrixRect<int> accept;
  double ll = 0;
};

// Sizes, codes and responses are checked before anything is built: each of
// them indexes the caller's arrays or the model's own. Sizes are formed in a
// wide type; the coefficient counts are set in s.
void checkArguments(Settings& s, const int* y, int C, int n, int N, const int* ni, int p, int q,
                    int pRE, int qRE, const int* mean_ivarPrior, int iter) {
  using argCheck::product;
  const argCheck::Entry& e = kEntry;
  mcmc_output::checkREdist(s.random.dist, kModule);
  cumlogitSizes::check(e, C, n, N, p, q, pRE, qRE);

  // Lengths of the caller's arrays and of the model's own.
  const long long nF = p + product({q, C}), nR = pRE + product({qRE, C});
  argCheck::lengthsFit(
      e, {{"the length p*n of X", product({p, n}), "p, n"},
          {"the length q*n of V", product({q, n}), "q, n"},
          {"the number of fixed coefficients p + q*C", nF, "p, q, C"},
          {"the length 2 (p + q*C) of priorTheta", product({2, nF}), "p, q, C"},
          {"the length pRE*n of XRE", product({pRE, n}), "pRE, n"},
          {"the length qRE*n of VRE", product({qRE, n}), "qRE, n"},
          {"the number of random coefficients pRE + qRE*C", nR, "pRE, qRE, C"},
          {"the length (pRE + qRE*C)*N of ThetaRE", product({nR, N}), "pRE, qRE, C, N"},
          {"the length of REMeanInvVar (means and packed inverse variance)",
           nR + argCheck::packedLength(nR), "pRE, qRE, C"},
          {"the work space 2 (pRE + qRE*C)^2 of the inverse-variance update",
           product({2, nR, nR}), "pRE, qRE, C"},
          {"the number (C + 1)*n of category probabilities", product({C + 1LL, n}), "C, n"},
          {"the work space 5 C of the likelihood", product({5, C}), "C"},
          {"the number N + 1 of acceptance counters", N + 1LL, "N"}});
  s.fixed.nTheta = static_cast<int>(nF);
  s.random.design.nTheta = static_cast<int>(nR);

  argCheck::clusterSizes(e, ni, N, n, "ni");
  argCheck::elementsInRange(e, "responses", y, n, 0, {C, "C"}, "y");
  argCheck::require(e, s.fixed.nTheta + s.random.design.nTheta > 0,
                    "The model has no coefficients", "p, q, pRE, qRE");
  argCheck::require(e, !s.random.normal() || s.random.design.nTheta > 0,
                    "Normal random effects (REdist = 1) need random-effect covariates",
                    "pRE, qRE");
  mcmc_output::checkREPriorCodes(s.random.dist, s.random.design.nTheta, mean_ivarPrior, kModule);
  mcmc_output::checkRunSettings(s.run, iter, kModule);
}

// With G-spline random effects: one or two of them (qRE counted once without
// hierarchical centring), and the sources of the adjusted intercepts.
void checkGspline(Settings& s, int pRE, int qRE, const int* pRE4C, const int* qRE4C,
                  const int* interceptIndP, const int* interceptIndQ, const int* dimPar,
                  const int* mean_ivarPrior, const double* REInvVarPrior) {
  const int nThetaRE = s.random.design.nTheta;
  const int nRandom = s.random.hierCenter ? nThetaRE : pRE + qRE;
  mcmc_gsplineRE::checkArguments(kModule, nRandom, nThetaRE, s.random.N, dimPar[0],
                                 mean_ivarPrior[1], REInvVarPrior);
  s.gspline.adjusted =
      mcmc_gsplineRE::cumlogitAdjusted(kModule, nRandom, s.random.hierCenter, s.data.C,
                                       s.fixed.nTheta, *pRE4C, *qRE4C, interceptIndP,
                                       interceptIndQ);
}

// The decoder of the entry: the caller's arrays, checked, into named settings.
// store: [0] fitted values, [1] b at every stored iteration; under normal
// random effects [2] the threshold shift and [3] the interweaving step; under
// G-spline random effects [2] allocations and [3] log-weights at every stored
// iteration, and under one G-spline random effect the moves in the bits of
// [3]: 1 the threshold shift, 2 the interweaving step.
Settings decode(const int* y, const int* C, const int* n, const int* N, const int* ni,
                const double* X, const double* V, const int* p, const int* q, double* ThetaF,
                const double* priorTheta, const double* XRE, const double* VRE, const int* pRE,
                const int* qRE, const int* pRE4C, const int* qRE4C, const int* interceptIndP,
                const int* interceptIndQ, double* ThetaRE, const int* REdist,
                const int* hierCenter, double* REMeanInvVar, const int* mean_ivarPrior,
                const double* REMeanPrior, const double* REInvVarPrior, double* lambdaA,
                const int* dimPar, const int* typePar, const double* sigmaKnots,
                const double* lambdaPriorPar, const int* identPar, int* alloc, int* iter,
                const int* nsimul, const int* store, const int* writeAll, const int* prec) {
  Settings s;
  s.run = mcmc_output::runSettings(nsimul, store, writeAll, prec);
  s.iter = *iter;
  s.iterOut = iter;
  s.random.dist = *REdist;
  s.random.hierCenter = *hierCenter != 0;
  checkArguments(s, y, *C, *n, *N, ni, *p, *q, *pRE, *qRE, mean_ivarPrior, *iter);
  s.data = {*n, y, *C, nullptr};
  s.fixed.p = *p;
  s.fixed.q = *q;
  s.fixed.X = X;
  s.fixed.V = V;
  s.fixed.Theta = ThetaF;
  Random& r = s.random;
  r.design.p = *pRE;
  r.design.q = *qRE;
  r.design.X = XRE;
  r.design.V = VRE;
  r.design.Theta = ThetaRE;
  r.N = *N;
  r.ni = ni;
  r.meanInvVar = REMeanInvVar;
  s.priors = {priorTheta, mean_ivarPrior[0], mean_ivarPrior[1], REMeanPrior, REInvVarPrior};
  if (r.gspline()) {
    mcmc_gsplineRE::Settings& g = s.gspline;
    g.storeAlloc = store[2] != 0;
    g.storeLogweights = store[3] != 0;
    checkGspline(s, *pRE, *qRE, pRE4C, qRE4C, interceptIndP, interceptIndQ, dimPar,
                 mean_ivarPrior, REInvVarPrior);
    if (r.design.nTheta == 1) {
      argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 interweaving)",
                        store[3], 0, 3, "store[4]");
      s.moves.shift = (store[3] & 1) != 0;
      s.moves.interweave = (store[3] & 2) != 0;
    }
    g.codes = GsplineSettings::decode(dimPar, typePar);
    g.sigmaKnots = sigmaKnots;
    g.lambdaPriorPar = lambdaPriorPar;
    g.identPar = identPar;
    g.lambdaA = lambdaA;
    g.alloc = alloc;
  }
  if (r.normal()) {
    s.moves.shift = store[2] != 0;
    s.moves.interweave = store[3] != 0;
  }
  return s;
}

void initialLogLik(Chain& ch, const Settings& s) {
  int anyZero = 0;
  if (s.fixed.nTheta > 0) {
    ch.fixed.ll_cumlogit2(&ch.ll, ch.prob.aP(), &anyZero, ch.random._eta.aP(), ch.y.aP(), 1, 2,
                          ll_cumlogitFS2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
  }
  if (s.random.design.nTheta > 0) {
    ch.random.ll_cumlogit2(&ch.ll, ch.prob.aP(), &anyZero, ch.fixed._eta.aP(), ch.y.aP(), 1, 2,
                           ll_cumlogitFS2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
  }
}

void sweep(Chain& ch, const Settings& s) {
  RandomCL& R = ch.random;
  if (!s.random.any()) {
    if (s.fixed.nTheta > 0)
      ch.fixed.update1(ch.accept.aP(), &ch.ll, &ch.prob, &ch.probProp, &R._eta, &ch.y);
    return;
  }
  if (s.fixed.nTheta > 0)
    ch.fixed.update1(ch.accept.aP(), &ch.ll, &ch.prob, &ch.probProp, &R._eta, &ch.y);
  R.sweep(s.random.hierCenter, [&] {
    R.updateRE1(ch.accept.aP() + 1, &ch.ll, &ch.prob, &ch.probProp, &ch.fixed._eta, &ch.y);
  });
  if (s.moves.interweave)
    ch.interweave.update(&ch.acceptSD, &ch.ll, &ch.fixed, &R, &ch.prob, &ch.probProp, &ch.y);
  if (s.moves.shift) ch.shift.update(&ch.ll, &ch.fixed, &R, &ch.prob, &ch.y);
}

void sweepGspline(Chain& ch, const Settings& s) {
  RandomCL& R = ch.random;
  mcmc_gsplineRE::Run& G = *ch.gspline;
  G.nextSweep();
  if (s.fixed.nTheta > 0)
    ch.fixed.update1(ch.accept.aP(), &ch.ll, &ch.prob, &ch.probProp, &R._eta, &ch.y);
  // The shift and the centred half of the interweaving draw with the
  // allocations summed out; the allocations are drawn right after them.
  if (s.moves.shift) ch.shift.update(&ch.ll, &ch.fixed, &R, &ch.prob, &ch.y, G.uni());
  if (s.moves.interweave) gsplineCollapsed::drawScale(G.uni(), &R);
  G.updateAlloc(R._Theta, R._REMean);
  R.updateRE2(ch.accept.aP() + 1, &ch.ll, &ch.prob, &ch.probProp, G.gspline(), &ch.fixed._eta,
              &ch.y, G.alloc());
  G.updateHyper(R, s.random.hierCenter);
  if (s.moves.interweave)
    ch.interweave.update(&ch.acceptSD, &ch.ll, &ch.fixed, &R, &ch.prob, &ch.probProp, &ch.y,
                         G.uni());
}

void storeIteration(mcmc_output::SampleFiles& f, Chain& ch, const Settings& s, int iter,
                    int checkpoint) {
  const bool hc = s.random.hierCenter;
  mcmc_output::writeFirstRows(f, iter, ch.ll, ch.fixed._Theta, s.fixed.nTheta);
  if (s.random.normal())
    mcmc_output::writeNormalRE(f, ch.random, hc, s.run.storeB || checkpoint);
  if (s.random.gspline())
    ch.gspline->store(f, ch.random, ch.fixed._Theta, hc, s.run.storeB || checkpoint,
                      s.gspline.storeAlloc || checkpoint,
                      s.gspline.storeLogweights || checkpoint);
  if (s.run.storeFitted) f.write(mcmc_output::fFitted, ch.prob.aP(), ch.prob.length());
}

// Everything of the run from the decoded settings; the directory is touched
// only once the chain is built.
void run(const std::string& dir, const Settings& s, mcmc_output::Ending* ending) {
  const Random& r = s.random;
  const int n = s.data.n, C = s.data.C;
  const int priorCodes[2] = {s.priors.meanCode, s.priors.invVarCode};
  Chain ch;
  ch.y = MatrixRect<int>(1, n, s.data.y, 0);
  ch.prob = MatrixRect<double>(C + 1, n);
  ch.probProp = MatrixRect<double>(C + 1, n);
  ch.fixed = PredictorCL(s.fixed.p, s.fixed.q, n, C, s.fixed.Theta, s.priors.fixed, s.fixed.X,
                         s.fixed.V);
  ch.random = RandomCL(r.design.p, r.design.q, r.N, r.ni, C, r.design.Theta, r.meanInvVar,
                       r.dist, priorCodes, s.priors.mean, s.priors.invVar, r.design.X,
                       r.design.V);
  if (r.gspline()) {
    ch.gspline.reset(new mcmc_gsplineRE::Run(kModule, r.design.nTheta, r.N, s.gspline,
                                             ch.random._REInvVar.aP(), s.iter, s.run.nthin));
    ch.gspline->checkInitialPrecision(ch.random);
    ch.gspline->setAdjusted(s.gspline.adjusted, r.hierCenter);
  }
  if (s.moves.shift || s.moves.interweave)
    ch.shift = ThresholdShift(ch.fixed, ch.random, r.hierCenter);
  if (s.moves.interweave) ch.interweave = InterweaveSD(ch.random, ch.shift.interceptIndex());
  ch.accept = MatrixRect<int>(1, r.design.nTheta > 0 ? r.N + 1 : 1);
  initialLogLik(ch, s);
  mcmc_output::SampleFiles files(dir, "/probability.sim", s.run.prec);
  files.openRun(s.fixed.nTheta > 0, r.design.nTheta > 0, r.hierCenter, s.run.storeFitted);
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

void print_iter_infoC(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter) {
  mcmc_output::printProgress(flag, backs, iter, nwrite, lastIter);
}

void mcmc_cumlogit(char** dirP, int* y, int* C, int* n, int* N, int* ni,
                   double* X, double* V, int* p, int* q,
                   double* ThetaF, double* priorTheta,
                   double* XRE, double* VRE, int* pRE, int* qRE,
                   int* pRE4C, int* qRE4C, int* interceptIndP, int* interceptIndQ,
                   double* ThetaRE, int* REdist, int* hierCenter, double* REMeanInvVar,
                   int* mean_ivarPrior, double* REMeanPrior, double* REInvVarPrior,
                   double* lambdaA, int* dimPar, int* typePar, double* sigmaKnots,
                   double* lambdaPriorPar, int* identPar, double*, int* alloc,
                   int* iter, int* nsimul, int* store, int* writeAll, int* prec,
                   int* err) {
  mcmc_output::Ending ending;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    const Settings s = decode(y, C, n, N, ni, X, V, p, q, ThetaF, priorTheta, XRE, VRE, pRE, qRE,
                        pRE4C, qRE4C, interceptIndP, interceptIndQ, ThetaRE, REdist, hierCenter,
                        REMeanInvVar, mean_ivarPrior, REMeanPrior, REInvVarPrior, lambdaA,
                        dimPar, typePar, sigmaKnots, lambdaPriorPar, identPar, alloc, iter,
                        nsimul, store, writeAll, prec);
    run(dir, s, &ending);
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

}  // extern "C"
