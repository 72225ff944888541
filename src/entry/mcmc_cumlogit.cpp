#include "entry/mcmc_cumlogit.h"

#include <R.h>
#include <Rmath.h>

#include <string>

#include "core/MatrixRect.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/mcmc_output.h"
#include "model/PredictorCL.h"
#include "model/RandomCL.h"
#include "model/ll_cumlogit.h"
#include "model/mcmc_Random.h"

namespace {

const char* const kModule = "mcmc_cumlogit";

struct Settings {
  mcmc_output::RunSettings run;
  int REdist, hierCenter;
  int nThetaF, nThetaRE;
};

// Everything a run owns, built before any file is touched so that a set-up
// error (bad codes, infinite initial likelihood) leaves the directory alone.
struct Chain {
  MatrixRect<int> y;
  MatrixRect<double> prob, probProp;
  PredictorCL fixed;
  RandomCL random;
  MatrixRect<int> accept;
  double ll = 0;
};

void checkArguments(const Settings& s, const int* C, const int* n, const int* N) {
  if (s.REdist < 0 || s.REdist > 2) errorRFile(kModule, "Unknown REdist argument");
  if (s.REdist == 2)
    errorRFile(kModule, "G-spline random effects (REdist = 2) are not available in this version");
  if (s.REdist == 1 && s.nThetaRE == 0)
    errorRFile(kModule, "Normal random effects (REdist = 1) need random-effect covariates");
  if (*C < 1 || *n < 1 || *N < 1) errorRFile(kModule, "Incorrect C, n or N argument");
  if (s.nThetaF + s.nThetaRE == 0) errorRFile(kModule, "The model has no coefficients");
  mcmc_output::checkRunSettings(s.run, kModule);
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
  if (s.hierCenter)
    mcmc_Random::updateMeanRE1(&R._REMean, &R._ThetaBar, &R._ThetaWork, &R._U, &R._I, &R._Theta,
                               &R._REInvVar, &R._REMeanPriorWMean, &R._REMeanPriorInvVar,
                               R._prior_for_REMean, R._nTheta, R._N);
  R.updateRE1(ch.accept.aP() + 1, &ch.ll, &ch.prob, &ch.probProp, &ch.fixed._eta, &ch.y);
  mcmc_Random::updateInvVarRE1(&R._REInvVar, &R._REInvVarL, &R._ThetaCentred, &R._U, &R._I,
                               &R._work2, &R._Theta, &R._REMean, &R._REInvVarPriorDF,
                               &R._REInvVarPriorInvScale, R._prior_for_REInvVar, R._nTheta,
                               R._N);
}

void storeIteration(mcmc_output::SampleFiles& f, Chain& ch, const Settings& s, int iter,
                    int checkpoint) {
  mcmc_output::writeFirstRows(f, iter, ch.ll, ch.fixed._Theta, s.nThetaF);
  if (s.REdist == RandomCL::Normal)
    mcmc_output::writeNormalRE(f, ch.random, s.hierCenter, s.run.storeB || checkpoint);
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
                   int* /*pRE4C*/, int* /*qRE4C*/, int* /*interceptIndP*/,
                   int* /*interceptIndQ*/,
                   double* ThetaRE, int* REdist, int* hierCenter, double* REMeanInvVar,
                   int* mean_ivarPrior, double* REMeanPrior, double* REInvVarPrior,
                   double* /*lambdaA*/, int* /*dimPar*/, int* /*typePar*/,
                   double* /*sigmaKnots*/, double* /*lambdaPriorPar*/, int* /*identPar*/,
                   double* /*auxPar*/, int* /*alloc*/,
                   int* iter, int* nsimul, int* store, int* writeAll, int* prec,
                   int* err) {
  bool interrupted = false;
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    Settings s;
    s.run = mcmc_output::runSettings(nsimul, store, writeAll, prec);
    s.REdist = *REdist;
    s.hierCenter = *hierCenter;
    s.nThetaF = *p + *q * *C;
    s.nThetaRE = *pRE + *qRE * *C;
    checkArguments(s, C, n, N);

    Chain ch;
    ch.y = MatrixRect<int>(1, *n, y, 0);
    ch.prob = MatrixRect<double>(*C + 1, *n);
    ch.probProp = MatrixRect<double>(*C + 1, *n);
    ch.fixed = PredictorCL(*p, *q, *n, *C, ThetaF, priorTheta, X, V);
    ch.random = RandomCL(*pRE, *qRE, *N, ni, *C, ThetaRE, REMeanInvVar, *REdist, mean_ivarPrior,
                         REMeanPrior, REInvVarPrior, XRE, VRE);
    if (ch.random._n != *n) errorRFile(kModule, "The cluster sizes ni do not add up to n");
    ch.accept = MatrixRect<int>(1, s.nThetaRE > 0 ? *N + 1 : 1);
    initialLogLik(ch, s);
    mcmc_output::SampleFiles files(dir, "/probability.sim", s.run.prec);
    files.openRun(s.nThetaF > 0, s.nThetaRE > 0, s.hierCenter, s.run.storeFitted);

    const int next = mcmc_output::iterate(
        s.run, *iter, files, [&] { sweep(ch, s); },
        [&](int it, int checkpoint) { storeIteration(files, ch, s, it, checkpoint); },
        &interrupted);

    // Only a completed run hands its state back.
    ch.fixed._Theta.mat2array(ThetaF, 0);
    if (s.REdist == RandomCL::Normal)
      mcmc_output::returnRandomEffects(ch.random, s.hierCenter, ThetaRE, REMeanInvVar);
    *iter = next;
  });
  if (*err == 0 && interrupted) *err = mcmc_output::kInterrupted;
}

}  // extern "C"
