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
#include "model/PredictorCL.h"
#include "model/RandomCL.h"
#include "model/gsplineCollapsed.h"
#include "model/ll_cumlogit.h"
#include "model/interweaveSD.h"
#include "model/thresholdShift.h"

namespace {

const char* const kModule = "mcmc_cumlogit";
const argCheck::Entry kEntry = argCheck::Entry::file(kModule);

struct Settings {
  mcmc_output::RunSettings run;
  int REdist, hierCenter;
  int nThetaF, nThetaRE;
  int storeAlloc = 0, storeLogweights = 0;       // store[2], store[3] (G-spline)
  // Add the threshold shift, the interweaving step of the RE standard
  // deviation: store[2], store[3] under normal random effects (where they are
  // idle), bits 1 and 2 of store[3] under one G-spline random effect (where
  // it is idle).
  int shift = 0, interweave = 0;
  std::vector<mcmc_gsplineRE::AdjustedSource> adjusted;  // G-spline
};

// Everything a run owns, built before any file is touched so that a set-up
// error (bad codes, infinite initial likelihood) leaves the directory alone.
struct Chain {
  MatrixRect<int> y;
  MatrixRect<double> prob, probProp;
  PredictorCL fixed;
  RandomCL random;
  std::unique_ptr<mcmc_gsplineRE::Run> gspline;  // REdist = 2
  ThresholdShift shift;                          // s.shift
  InterweaveSD interweave;                       // s.interweave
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
  mcmc_output::checkREdist(s.REdist, kModule);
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
  s.nThetaF = static_cast<int>(nF);
  s.nThetaRE = static_cast<int>(nR);

  argCheck::clusterSizes(e, ni, N, n, "ni");
  argCheck::elementsInRange(e, "responses", y, n, 0, {C, "C"}, "y");
  argCheck::require(e, s.nThetaF + s.nThetaRE > 0, "The model has no coefficients",
                    "p, q, pRE, qRE");
  argCheck::require(e, s.REdist != RandomCL::Normal || s.nThetaRE > 0,
                    "Normal random effects (REdist = 1) need random-effect covariates",
                    "pRE, qRE");
  mcmc_output::checkREPriorCodes(s.REdist, s.nThetaRE, mean_ivarPrior, kModule);
  mcmc_output::checkRunSettings(s.run, iter, kModule);
}

// With G-spline random effects: one or two of them (qRE counted once without
// hierarchical centring), and the sources of the adjusted intercepts.
void checkGspline(Settings& s, int C, int N, int pRE, int qRE, const int* pRE4C,
                  const int* qRE4C, const int* interceptIndP, const int* interceptIndQ,
                  const mcmc_gsplineRE::Args& a, const int* mean_ivarPrior,
                  const double* REInvVarPrior) {
  const int nRandom = s.hierCenter ? s.nThetaRE : pRE + qRE;
  mcmc_gsplineRE::checkArguments(kModule, nRandom, s.nThetaRE, N, a, mean_ivarPrior,
                                 REInvVarPrior);
  s.adjusted = mcmc_gsplineRE::cumlogitAdjusted(kModule, nRandom, s.hierCenter, C, s.nThetaF,
                                                *pRE4C, *qRE4C, interceptIndP, interceptIndQ);
}

void initialLogLik(Chain& ch, const Settings& s) {
  int anyZero = 0;
  if (s.nThetaF > 0) {
    ch.fixed.ll_cumlogit2(&ch.ll, ch.prob.aP(), &anyZero, ch.random._eta.aP(), ch.y.aP(), 1, 2,
                          ll_cumlogitFS2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
  }
  if (s.nThetaRE > 0) {
    ch.random.ll_cumlogit2(&ch.ll, ch.prob.aP(), &anyZero, ch.fixed._eta.aP(), ch.y.aP(), 1, 2,
                           ll_cumlogitFS2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
  }
}

void sweep(Chain& ch, const Settings& s) {
  RandomCL& R = ch.random;
  if (s.REdist == RandomCL::None) {
    if (s.nThetaF > 0)
      ch.fixed.update1(ch.accept.aP(), &ch.ll, &ch.prob, &ch.probProp, &R._eta, &ch.y);
    return;
  }
  if (s.nThetaF > 0)
    ch.fixed.update1(ch.accept.aP(), &ch.ll, &ch.prob, &ch.probProp, &R._eta, &ch.y);
  R.sweep(s.hierCenter, [&] {
    R.updateRE1(ch.accept.aP() + 1, &ch.ll, &ch.prob, &ch.probProp, &ch.fixed._eta, &ch.y);
  });
  if (s.interweave)
    ch.interweave.update(&ch.acceptSD, &ch.ll, &ch.fixed, &R, &ch.prob, &ch.probProp, &ch.y);
  if (s.shift) ch.shift.update(&ch.ll, &ch.fixed, &R, &ch.prob, &ch.y);
}

void sweepGspline(Chain& ch, const Settings& s) {
  RandomCL& R = ch.random;
  mcmc_gsplineRE::Run& G = *ch.gspline;
  G.nextSweep();
  if (s.nThetaF > 0)
    ch.fixed.update1(ch.accept.aP(), &ch.ll, &ch.prob, &ch.probProp, &R._eta, &ch.y);
  // The shift and the centred half of the interweaving draw with the
  // allocations summed out; the allocations are drawn right after them.
  if (s.shift) ch.shift.update(&ch.ll, &ch.fixed, &R, &ch.prob, &ch.y, G.uni());
  if (s.interweave) gsplineCollapsed::drawScale(G.uni(), &R);
  G.updateAlloc(R._Theta, R._REMean);
  R.updateRE2(ch.accept.aP() + 1, &ch.ll, &ch.prob, &ch.probProp, G.gspline(), &ch.fixed._eta,
              &ch.y, G.alloc());
  G.updateHyper(R, s.hierCenter);
  if (s.interweave)
    ch.interweave.update(&ch.acceptSD, &ch.ll, &ch.fixed, &R, &ch.prob, &ch.probProp, &ch.y,
                         G.uni());
}

void storeIteration(mcmc_output::SampleFiles& f, Chain& ch, const Settings& s, int iter,
                    int checkpoint) {
  mcmc_output::writeFirstRows(f, iter, ch.ll, ch.fixed._Theta, s.nThetaF);
  if (s.REdist == RandomCL::Normal)
    mcmc_output::writeNormalRE(f, ch.random, s.hierCenter, s.run.storeB || checkpoint);
  if (s.REdist == RandomCL::Gspline)
    ch.gspline->store(f, ch.random, ch.fixed._Theta, s.hierCenter, s.run.storeB || checkpoint,
                      s.storeAlloc || checkpoint, s.storeLogweights || checkpoint);
  if (s.run.storeFitted) f.write(mcmc_output::fFitted, ch.prob.aP(), ch.prob.length());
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
                   double* lambdaPriorPar, int* identPar, double* auxPar, int* alloc,
                   int* iter, int* nsimul, int* store, int* writeAll, int* prec,
                   int* err) {
  mcmc_output::Ending ending;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    Settings s;
    s.run = mcmc_output::runSettings(nsimul, store, writeAll, prec);
    s.REdist = *REdist;
    s.hierCenter = *hierCenter;
    checkArguments(s, y, *C, *n, *N, ni, *p, *q, *pRE, *qRE, mean_ivarPrior, *iter);
    const mcmc_gsplineRE::Args gsArgs{lambdaA, dimPar,   typePar, sigmaKnots,
                                      lambdaPriorPar, identPar, auxPar,  alloc};
    if (s.REdist == RandomCL::Gspline) {
      s.storeAlloc = store[2];
      s.storeLogweights = store[3];
      checkGspline(s, *C, *N, *pRE, *qRE, pRE4C, qRE4C, interceptIndP, interceptIndQ, gsArgs,
                   mean_ivarPrior, REInvVarPrior);
      if (s.nThetaRE == 1) {
        argCheck::inRange(kEntry, "the flags of the G-spline moves (1 shift, 2 interweaving)",
                          store[3], 0, 3, "store[4]");
        s.shift = store[3] & 1;
        s.interweave = (store[3] & 2) != 0;
      }
    }
    if (s.REdist == RandomCL::Normal) {
      s.shift = store[2];
      s.interweave = store[3];
    }

    Chain ch;
    ch.y = MatrixRect<int>(1, *n, y, 0);
    ch.prob = MatrixRect<double>(*C + 1, *n);
    ch.probProp = MatrixRect<double>(*C + 1, *n);
    ch.fixed = PredictorCL(*p, *q, *n, *C, ThetaF, priorTheta, X, V);
    ch.random = RandomCL(*pRE, *qRE, *N, ni, *C, ThetaRE, REMeanInvVar, *REdist, mean_ivarPrior,
                         REMeanPrior, REInvVarPrior, XRE, VRE);
    if (s.REdist == RandomCL::Gspline) {
      ch.gspline.reset(new mcmc_gsplineRE::Run(kModule, s.nThetaRE, *N, gsArgs,
                                               ch.random._REInvVar.aP(), *iter, s.run.nthin));
      ch.gspline->checkInitialPrecision(ch.random);
      ch.gspline->setAdjusted(s.adjusted, s.hierCenter);
    }
    if (s.shift || s.interweave) ch.shift = ThresholdShift(ch.fixed, ch.random, s.hierCenter);
    if (s.interweave)
      ch.interweave = InterweaveSD(ch.random, ch.shift.interceptIndex());
    ch.accept = MatrixRect<int>(1, s.nThetaRE > 0 ? *N + 1 : 1);
    initialLogLik(ch, s);
    mcmc_output::SampleFiles files(dir, "/probability.sim", s.run.prec);
    files.openRun(s.nThetaF > 0, s.nThetaRE > 0, s.hierCenter, s.run.storeFitted);
    if (ch.gspline) ch.gspline->openFiles(files);

    const int next = mcmc_output::iterate(
        s.run, *iter, files,
        [&] { ch.gspline ? sweepGspline(ch, s) : sweep(ch, s); },
        [&](int it, int checkpoint) { storeIteration(files, ch, s, it, checkpoint); },
        &ending);

    // A failed run hands nothing back; one that ended early (Ending) its state.
    ch.fixed._Theta.mat2array(ThetaF, 0);
    if (s.REdist != RandomCL::None)
      mcmc_output::returnRandomEffects(ch.random, s.hierCenter, ThetaRE, REMeanInvVar);
    if (ch.gspline) ch.gspline->handBack(lambdaA, alloc);
    *iter = next;
  });
  if (*err == 0) *err = mcmc_output::endingFlag(ending);
}

}  // extern "C"
