#include "entry/mcmc_poisson.h"

#include <R.h>
#include <Rmath.h>

#include <fstream>
#include <string>

#include "core/In_Output.h"
#include "core/MatrixRect.h"
#include "core/Vek_BLAS_LAPACK.h"
#include "core/entryFrame.h"
#include "core/returnR.h"
#include "entry/mcmc_cumlogit.h"
#include "model/PredictorPoiss.h"
#include "model/RandomPoiss.h"
#include "model/mcmc_Random.h"

namespace {

const char* const kModule = "mcmc_poisson";

// Sample files of the driver, in the order of their paths.
enum SimFile {
  fIteration, fLoglik, fBetaF, fBetaR, fVarR, fAccept, fExpectcount, fB,
  fLogweight, fWeight, fKnotInd, fAlloc, fLambda, fGmoment, fBetaRadj, fVarRadj,
  nSimFiles
};
const char* const kSimName[nSimFiles] = {
    "/iteration.sim", "/loglik.sim", "/betaF.sim", "/betaR.sim", "/varR.sim",
    "/accept.sim", "/expectcount.sim", "/b.sim", "/logweight.sim", "/weight.sim",
    "/knotInd.sim", "/alloc.sim", "/lambda.sim", "/gmoment.sim", "/betaRadj.sim",
    "/varRadj.sim"};

struct Settings {
  int niter, nthin, nwrite, storeMu, storeB, writeAll, prec;
  int REdist, hierCenter;
  int p, pRE;
  bool normal() const { return REdist == RandomPoiss::Normal; }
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
  MatrixRect<int> accept;
  double ll = 0;
  std::ofstream file[nSimFiles];
};

void checkArguments(const Settings& s, const int* n, const int* N) {
  if (s.REdist < 0 || s.REdist > 2) errorRFile(kModule, "Unknown REdist argument");
  if (s.REdist == RandomPoiss::Gspline)
    errorRFile(kModule, "G-spline random effects (REdist = 2) are not available in this version");
  if (*n < 0 || *N < 0 || s.p < 0 || s.pRE < 0)
    errorRFile(kModule, "Incorrect n, N, p or pRE argument");
  if (s.normal() && s.pRE == 0)
    errorRFile(kModule, "Normal random effects (REdist = 1) need random-effect covariates");
  if (s.niter < 0) errorRFile(kModule, "niter must not be negative");
  // The progress printer divides by nwrite.
  if (s.nwrite < 1) errorRFile(kModule, "nwrite must be positive");
  if (s.prec < 1) errorRFile(kModule, "prec must be positive");
}

// log(y_i!); a negative count has none (and would make the host warn).
void logFactorials(Chain& ch) {
  const int n = ch.y.length();
  const int* y = ch.y.aP();
  double* lyf = ch.logYfact.aP();
  for (int i = 0; i < n; i++) {
    if (y[i] < 0) errorRFile(kModule, "Counts y must be non-negative");
    lyf[i] = Rf_lgamma1p(y[i]);
  }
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
  if (s.p > 0 || !s.normal()) {
    const double* off = s.normal() ? formOffset(ch, ch.random._eta) : ch.offset.aP();
    ch.fixed.ll_poisson(&ch.ll, ch.mu.aP(), off, ch.y.aP(), ch.logYfact.aP(), order2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (fixed|random).");
  }
  if (s.normal()) {
    const double* off = formOffset(ch, ch.fixed._eta);
    ch.random.ll_poisson(&ch.ll, ch.mu.aP(), off, ch.y.aP(), ch.logYfact.aP(), order2);
    if (!R_finite(ch.ll)) errorR("STOP: Initial values lead to infinite likelihood (random|fixed).");
  }
}

void openFiles(Chain& ch, const Settings& s, const std::string& dir) {
  auto open = [&](SimFile f) {
    In_Output::openFile(ch.file[f], In_Output::samplePath(dir, kSimName[f]), 'a');
  };
  open(fIteration);
  open(fLoglik);
  if (s.p > 0) open(fBetaF);
  if (s.pRE > 0) {
    if (s.hierCenter) open(fBetaR);
    open(fVarR);
    open(fB);
  }
  if (s.storeMu) open(fExpectcount);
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
  if (s.hierCenter)
    mcmc_Random::updateMeanRE1(&R._REMean, &R._ThetaBar, &R._ThetaWork, &R._U, &R._I, &R._Theta,
                               &R._REInvVar, &R._REMeanPriorWMean, &R._REMeanPriorInvVar,
                               R._prior_for_REMean, R._nTheta, R._N);
  R.updateRE1(ch.accept.aP() + 1, &ch.ll, ch.mu.aP(), ch.muProp.aP(), formOffset(ch, ch.fixed._eta),
              y, lyf);
  mcmc_Random::updateInvVarRE1(&R._REInvVar, &R._REInvVarL, &R._ThetaCentred, &R._U, &R._I,
                               &R._work2, &R._Theta, &R._REMean, &R._REInvVarPriorDF,
                               &R._REInvVarPriorInvScale, R._prior_for_REInvVar, R._nTheta,
                               R._N);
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
  const double* etaR = s.normal() ? ch.random._eta.aP() : nullptr;
  const double* mu = ch.mu.aP();
  const double* lyf = ch.logYfact.aP();
  double ll = 0.0;
  for (int i = 0; i < n; i++) {
    const double logMu = off[i] + etaF[i] + (etaR ? etaR[i] : 0.0);
    ll += (y[i] > 0 ? y[i] * logMu : 0.0) - mu[i] - lyf[i];
  }
  return ll;
}

void storeIteration(Chain& ch, const Settings& s, int iter, int checkpoint) {
  const int prec = s.prec, width = 1, one = 1;
  RandomPoiss& R = ch.random;
  const double ll = modelLogLik(ch, s);
  In_Output::writeToFile_1(&iter, one, ch.file[fIteration], prec, width);
  In_Output::writeToFile_1(&ll, one, ch.file[fLoglik], prec, width);
  if (s.p > 0) In_Output::writeToFile_1(ch.fixed._Theta.aP(), s.p, ch.file[fBetaF], prec, width);
  if (s.normal()) {
    if (s.hierCenter)
      In_Output::writeToFile_1(R._REMean.aP(), s.pRE, ch.file[fBetaR], prec, width);
    R.invert_REInvVarFromL();
    In_Output::writeToFile2_1(R._REVar.aP(), R._REVar.length(), R._REInvVar.aP(),
                              R._REInvVar.length(), ch.file[fVarR], prec, width);
    if (s.storeB || checkpoint)
      In_Output::writeToFile_1(R._Theta.aP(), R._Theta.length(), ch.file[fB], prec, width);
  }
  if (s.storeMu)
    In_Output::writeToFile_1(ch.mu.aP(), ch.mu.length(), ch.file[fExpectcount], prec, width);
}

}  // namespace

extern "C" {

void print_iter_infoP(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter) {
  print_iter_infoC(flag, backs, iter, nwrite, lastIter);
}

void mcmc_poisson(char** dirP, int* y, double* offset, int* n, int* N, int* ni,
                  double* X, int* p, double* ThetaF, double* priorTheta,
                  double* XRE, int* pRE, double* ThetaRE, int* REdist, int* hierCenter,
                  double* REMeanInvVar, int* mean_ivarPrior, double* REMeanPrior,
                  double* REInvVarPrior, double* /*lambdaA*/, int* /*dimPar*/,
                  int* /*typePar*/, double* /*sigmaKnots*/, double* /*lambdaPriorPar*/,
                  int* /*identPar*/, double* /*auxPar*/, int* /*alloc*/, int* iter,
                  int* nsimul, int* store, int* writeAll, int* prec, int* err) {
  EntryFrame::withFlag(err, EntryFrame::drawsRandom, 0, [&] {
    const std::string dir = EntryFrame::ownedPath(dirP);
    Settings s;
    s.niter = nsimul[0];
    s.nthin = nsimul[1];
    s.nwrite = nsimul[2];
    s.storeMu = store[0];
    s.storeB = store[1];
    s.writeAll = *writeAll;
    s.prec = *prec;
    s.REdist = *REdist;
    s.hierCenter = *hierCenter;
    s.p = *p;
    s.pRE = *pRE;
    checkArguments(s, n, N);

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
    if (ch.random._n != *n) errorRFile(kModule, "The cluster sizes ni do not add up to n");
    ch.accept = MatrixRect<int>(1, s.pRE > 0 ? *N + 1 : 1);
    initialLogLik(ch, s);
    openFiles(ch, s, dir);

    int backs = 0, checkpoint = 0;
    const int lastIter = *iter + s.niter;
    Rprintf("Iteration ");
    int it = *iter + 1;
    for (; it <= lastIter; it++) {
      for (int t = 0; t < s.nthin; t++) sweep(ch, s);
      print_iter_infoP(&checkpoint, &backs, &it, &s.nwrite, &lastIter);
      if (s.writeAll || checkpoint) {
        storeIteration(ch, s, it, checkpoint);
        checkpoint = 0;
      }
    }

    // Only a completed run hands its state back.
    ch.fixed._Theta.mat2array(ThetaF, 0);
    if (s.normal()) {
      ch.random._Theta.mat2array(ThetaRE, 0);
      if (s.hierCenter) ch.random._REMean.mat2array(REMeanInvVar, 0);
      ch.random._REInvVar.mat2array(REMeanInvVar + s.pRE, 0);
    }
    *iter = it;
  });
}

}  // extern "C"
