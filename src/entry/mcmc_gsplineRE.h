// G-spline random effects (REdist = 2) in the two MCMC drivers: the G-spline
// object of the run with its allocations and component counts, built from the
// caller's arrays; the G-spline steps of a sweep; the G-spline rows of a stored
// iteration (log-weights, allocations, smoothing parameters, mixture moments,
// adjusted intercepts and variance); the state handed back.
//
// A sweep is: the fixed effects (driver), nextSweep(), updateAlloc(), the
// cluster updates (driver: RandomCL/RandomPoiss::updateRE2 with gspline()
// and alloc()), updateHyper(). The run holds its G-spline through the
// GsplineRE interface and never asks which of the two objects it is.
//
// Sweeps are counted over the whole chain from the iteration counter the
// caller passes, so overrelaxation (from the tenth sweep of the chain on) is
// the same whether a chain runs in one call or several.
#ifndef MORVEX_ENTRY_MCMC_GSPLINERE_H
#define MORVEX_ENTRY_MCMC_GSPLINERE_H

#include <memory>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "entry/mcmc_output.h"
#include "gspline/Gspline2.h"
#include "gspline/GsplineRE.h"
#include "model/mcmc_RandomGspline.h"

namespace mcmc_gsplineRE {

// Checks before anything is built: nRandom 1 or 2 and dimPar[0] equal to it;
// prior codes the G-spline updates run with (inverse variance 0, 2 or 3, not
// the Wishart 1); enough clusters for the scale's full conditional to be
// proper (A > 0).
// dim: the G-spline's (dimPar[0]); invVarCode: the prior code of the inverse
// variance (mean_ivarPrior[1]).
void checkArguments(const char* module, int nRandom, int nThetaRE, int N, int dim,
                    int invVarCode, const double* REInvVarPrior);

// Where the adjusted intercept j comes from: base + d_m gMean_m with base
// REMean[index] (fromMean) or ThetaF[index].
struct AdjustedSource {
  int index;
  int margin;
};

// Sources of the adjusted intercepts, checked against the fixed coefficients
// before anything is built. hierCenter: the random-effect means. Otherwise,
// cumulative logit: the fixed intercepts named by interceptIndQ (C per margin
// whose counterpart is logit-specific, qRE4C) and interceptIndP (pRE4C);
// Poisson: the last nRandom of the p fixed coefficients.
std::vector<AdjustedSource> cumlogitAdjusted(const char* module, int nRandom, int hierCenter,
                                             int C, int nThetaF, int pRE4C, int qRE4C,
                                             const int* interceptIndP, const int* interceptIndQ);
std::vector<AdjustedSource> poissonAdjusted(const char* module, int nRandom, int hierCenter,
                                            int p);

// The G-spline settings of a driver run as its entry decodes them: the codes
// by name, the caller's arrays of values and state, where the adjusted
// intercepts come from and which G-spline rows every stored iteration gets.
struct Settings {
  GsplineSettings codes;
  const double* sigmaKnots = nullptr;
  const double* lambdaPriorPar = nullptr;
  const int* identPar = nullptr;
  double* lambdaA = nullptr;  // smoothing parameters, then log-weights: read, handed back
  int* alloc = nullptr;       // allocations: read, handed back
  double* abscis = nullptr;   // optional, GsplineRE::readAbscis: read, handed back
  std::vector<AdjustedSource> adjusted;
  bool storeAlloc = false;       // allocations at every stored iteration
  bool storeLogweights = false;  // log-weights at every stored iteration
};

// The codes and arrays of the caller into g, and which G-spline rows every
// stored iteration gets (store[2] allocations, store[3] log-weights).
void decodeArrays(Settings& g, const int* store, const int* dimPar, const int* typePar,
                  const double* sigmaKnots, const double* lambdaPriorPar, const int* identPar,
                  double* lambdaA, int* alloc);

class Run {
 public:
  // REInvVar: the random-effects object's packed inverse variance (its
  // diagonal scales the G-spline); iter, nthin: the chain's counter and the
  // sweeps per iteration.
  Run(const char* module, int nRandom, int N, const Settings& g, const double* REInvVar, int iter,
      int nthin);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  GsplineRE& gspline() { return *_g; }
  // The univariate object, for the moves only it has (null when bivariate).
  Gspline2* uni() { return _g->univariate(); }
  // The bivariate object (null when univariate).
  BiGspline2* bi() { return _g->bivariate(); }
  const MatrixRect<int>* alloc() const { return &_alloc; }

  // With prior code 2 of the inverse variance, every initial precision must
  // exceed the prior's lower limit (the density is 0 at and below it).
  template <class RE>
  void checkInitialPrecision(const RE& R) const;

  // The intercepts adjusted by the mixture mean (set once, before the loop).
  void setAdjusted(const std::vector<AdjustedSource>& sources, bool fromMean) {
    _adjusted = sources;
    _adjustedFromMean = fromMean;
    _betaRadj = MatrixRect<double>(1, static_cast<int>(_adjusted.size()));
  }

  // The G-spline files of a run.
  void openFiles(mcmc_output::SampleFiles& f) const;

  // Counts the sweep; returns the overrelaxation flag of its updates.
  int nextSweep() {
    _sweep++;
    _overrelax = _sweep >= kFirstOverrelaxed ? 1 : 0;
    return _overrelax;
  }

  void updateAlloc(const MatrixRect<double>& Theta, const MatrixRect<double>& REMean);

  // Mean (hierCenter), scales, then log-weights and smoothing parameters.
  template <class RE>
  void updateHyper(RE& R, bool hierCenter);

  // The rows of one stored iteration after iteration, loglik and betaF.
  template <class RE>
  void store(mcmc_output::SampleFiles& f, RE& R, const MatrixRect<double>& ThetaF,
             bool hierCenter, bool withB, bool withAlloc, bool withLogweights);

  // lambdaA, alloc and (when given) abscis of the caller after a completed run.
  void handBack(double* lambdaA, int* alloc, double* abscis) const;

  static const long long kFirstOverrelaxed = 10;

 private:
  void writeGsplineRows(mcmc_output::SampleFiles& f, bool withAlloc, bool withLogweights);
  void formAdjusted(const double* REVar, const int* diagI, const double* REMean,
                    const double* ThetaF);

  const int _nRandom, _N;
  std::unique_ptr<GsplineRE> _g;
  MatrixRect<int> _alloc;
  MatrixRect<int> _mixtureN;
  int _ipars[2];
  long long _sweep;
  int _overrelax = 0;
  int _nLambda;
  std::vector<AdjustedSource> _adjusted;
  bool _adjustedFromMean = false;
  MatrixRect<double> _betaRadj, _varRadj, _varDiag;
  // Scratch of the mean update.
  MatrixRect<double> _rhs, _z;
  MatrixLT<double> _Q;
};

template <class RE>
void Run::checkInitialPrecision(const RE& R) const {
  if (R._prior_for_REInvVar != 2) return;
  const double* D = R._REInvVar.aP();
  const int* diagI = R._REInvVar.diagIP();
  const double* lower = R._REInvVarPriorInvScale.aP();
  for (int m = 0; m < _nRandom; m++)
    if (!(D[diagI[m]] > lower[m]))
      errorRf(1,
              "Error in mcmc_gsplineRE: the initial inverse variance of random effect %d, %g, "
              "must exceed the lower limit %g of its uniform prior on the standard deviation "
              "(1/S^2 for the upper limit S)",
              m + 1, D[diagI[m]], lower[m]);
}

template <class RE>
void Run::updateHyper(RE& R, bool hierCenter) {
  const int N = _N, nTheta = R._nTheta;
  if (hierCenter)
    mcmc_Random::updateMeanRE2(&R._REMean, &R._ThetaBar, &_rhs, &_z, &_Q, &R._Theta,
                               &R._REMeanPriorWMean, &R._REMeanPriorInvVar, R._prior_for_REMean,
                               _g.get(), &_alloc, nTheta, N);
  mcmc_Random::updateInvVarRE2(&R._REInvVar, &R._REInvVarL, &R._REVar, _g.get(), &R._work3,
                               &R._Theta, &R._REMean, &R._REInvVarPriorDF,
                               &R._REInvVarPriorInvScale, R._prior_for_REInvVar, &_alloc, nTheta,
                               N, _overrelax);
  _g->updateWeights(_ipars, _mixtureN.aP(), &_overrelax);
}

template <class RE>
void Run::store(mcmc_output::SampleFiles& f, RE& R, const MatrixRect<double>& ThetaF,
                bool hierCenter, bool withB, bool withAlloc, bool withLogweights) {
  using namespace mcmc_output;
  const int nTheta = R._nTheta;
  _g->gMoments();
  if (hierCenter) f.write(fBetaR, R._REMean.aP(), nTheta);
  const int* diagI = R._REInvVar.diagIP();
  formAdjusted(R._REVar.aP(), diagI, R._REMean.aP(), ThetaF.aP());
  f.write(fBetaRadj, _betaRadj.aP(), _betaRadj.length());
  f.write(fVarRadj, _varRadj.aP(), _varRadj.length());
  double* v = _varDiag.aP();
  for (int m = 0; m < nTheta; m++) {
    v[m] = R._REVar.aP()[diagI[m]];
    v[nTheta + m] = R._REInvVar.aP()[diagI[m]];
  }
  f.write(fVarR, v, 2 * nTheta);
  writeGsplineRows(f, withAlloc, withLogweights);
  if (withB) f.write(fB, R._Theta.aP(), R._Theta.length());
}

}  // namespace mcmc_gsplineRE

#endif
