#include "entry/mcmc_cumlogit.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>
#include <fstream>
#include <string>

#include "core/In_Output.h"
#include "core/MatrixRect.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "model/PredictorCL.h"
#include "model/RandomCL.h"
#include "model/ll_cumlogit.h"
#include "model/mcmc_Random.h"

namespace {

const char* const kModule = "mcmc_cumlogit";

// Sample files of the driver, in the order of their paths.
enum SimFile {
  fIteration, fLoglik, fBetaF, fBetaR, fVarR, fAccept, fProbability, fB,
  fLogweight, fWeight, fKnotInd, fAlloc, fLambda, fGmoment, fBetaRadj, fVarRadj,
  nSimFiles
};
const char* const kSimName[nSimFiles] = {
    "/iteration.sim", "/loglik.sim", "/betaF.sim", "/betaR.sim", "/varR.sim",
    "/accept.sim", "/probability.sim", "/b.sim", "/logweight.sim", "/weight.sim",
    "/knotInd.sim", "/alloc.sim", "/lambda.sim", "/gmoment.sim", "/betaRadj.sim",
    "/varRadj.sim"};

struct Settings {
  int niter, nthin, nwrite, storeProb, storeB, writeAll, prec;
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
  std::ofstream file[nSimFiles];
};

void checkArguments(const Settings& s, const int* C, const int* n, const int* N) {
  if (s.REdist < 0 || s.REdist > 2) errorRFile(kModule, "Unknown REdist argument");
  if (s.REdist == 2)
    errorRFile(kModule, "G-spline random effects (REdist = 2) are not available in this version");
  if (s.REdist == 1 && s.nThetaRE == 0)
    errorRFile(kModule, "Normal random effects (REdist = 1) need random-effect covariates");
  if (*C < 1 || *n < 1 || *N < 1) errorRFile(kModule, "Incorrect C, n or N argument");
  if (s.nThetaF + s.nThetaRE == 0) errorRFile(kModule, "The model has no coefficients");
  if (s.niter < 0) errorRFile(kModule, "niter must not be negative");
  // The progress printer divides by nwrite.
  if (s.nwrite < 1) errorRFile(kModule, "nwrite must be positive");
  if (s.prec < 1) errorRFile(kModule, "prec must be positive");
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

void openFiles(Chain& ch, const Settings& s, const std::string& dir) {
  auto open = [&](SimFile f) {
    In_Output::openFile(ch.file[f], In_Output::samplePath(dir, kSimName[f]), 'a');
  };
  open(fIteration);
  open(fLoglik);
  if (s.nThetaF > 0) open(fBetaF);
  if (s.nThetaRE > 0) {
    if (s.hierCenter) open(fBetaR);
    open(fVarR);
    open(fB);
  }
  if (s.storeProb) open(fProbability);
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

void storeIteration(Chain& ch, const Settings& s, int iter, int checkpoint) {
  const int prec = s.prec, width = 1, one = 1;
  RandomCL& R = ch.random;
  In_Output::writeToFile_1(&iter, one, ch.file[fIteration], prec, width);
  In_Output::writeToFile_1(&ch.ll, one, ch.file[fLoglik], prec, width);
  if (s.nThetaF > 0)
    In_Output::writeToFile_1(ch.fixed._Theta.aP(), s.nThetaF, ch.file[fBetaF], prec, width);
  if (s.REdist == RandomCL::Normal) {
    if (s.hierCenter)
      In_Output::writeToFile_1(R._REMean.aP(), s.nThetaRE, ch.file[fBetaR], prec, width);
    R.invert_REInvVarFromL();
    In_Output::writeToFile2_1(R._REVar.aP(), R._REVar.length(), R._REInvVar.aP(),
                              R._REInvVar.length(), ch.file[fVarR], prec, width);
    if (s.storeB || checkpoint)
      In_Output::writeToFile_1(R._Theta.aP(), R._Theta.length(), ch.file[fB], prec, width);
  }
  if (s.storeProb)
    In_Output::writeToFile_1(ch.prob.aP(), ch.prob.length(), ch.file[fProbability], prec, width);
}

}  // namespace

extern "C" {

void print_iter_infoC(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter) {
  if (*iter % *nwrite != 0 && *iter != *lastIter) return;
  *flag = 1;
  for (int i = 0; i < *backs; i++) Rprintf("\b");
  Rprintf("%d", *iter);
  *backs = static_cast<int>(std::floor(std::log10(static_cast<double>(*iter)))) + 1;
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
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    Settings s;
    s.niter = nsimul[0];
    s.nthin = nsimul[1];
    s.nwrite = nsimul[2];
    s.storeProb = store[0];
    s.storeB = store[1];
    s.writeAll = *writeAll;
    s.prec = *prec;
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
    openFiles(ch, s, dir);

    int backs = 0, checkpoint = 0;
    const int lastIter = *iter + s.niter;
    Rprintf("Iteration ");
    int it = *iter + 1;
    for (; it <= lastIter; it++) {
      for (int t = 0; t < s.nthin; t++) sweep(ch, s);
      print_iter_infoC(&checkpoint, &backs, &it, &s.nwrite, &lastIter);
      if (s.writeAll || checkpoint) {
        storeIteration(ch, s, it, checkpoint);
        checkpoint = 0;
      }
    }

    // Only a completed run hands its state back.
    ch.fixed._Theta.mat2array(ThetaF, 0);
    if (s.REdist == RandomCL::Normal) {
      ch.random._Theta.mat2array(ThetaRE, 0);
      if (s.hierCenter) ch.random._REMean.mat2array(REMeanInvVar, 0);
      ch.random._REInvVar.mat2array(REMeanInvVar + s.nThetaRE, 0);
    }
    *iter = it;
  });
}

}  // extern "C"
