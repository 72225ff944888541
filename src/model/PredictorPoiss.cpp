#include "model/PredictorPoiss.h"

#include <R_ext/Print.h>

#include <algorithm>

#include "core/returnR.h"
#include "model/designPoiss.h"
#include "model/ll_poisson.h"
#include "model/mcmc_common.h"
#include "model/obsProducts.h"

namespace {
const char* const kOomBuild = "Out of memory in PredictorPoiss: PredictorPoiss::PredictorPoiss(...)";
const char* const kOomCopy = "Out of memory in PredictorPoiss: PredictorPoiss::PredictorPoiss(P)";
const char* const kOomAssign = "Out of memory in PredictorPoiss: PredictorPoiss::operator=";

const int columnMajor = 0;
const int elementwise = 1;
const int noHeader = 0;
const int allColumns = -1;
}  // namespace

PredictorPoiss::PredictorPoiss() : _p(0), _nTheta(0), _n(0) {}

PredictorPoiss::PredictorPoiss(const int& p, const int& n, const double* Theta,
                               const double* priorTheta, const double* X)
    : _p(p), _nTheta(p), _n(n) {
  const int lengthI = p * (p + 1) / 2;
  _work = MatrixRect<double>(1, lengthI > 0 ? lengthI : 1);

  if (p > 0) {
    _Theta = MatrixRect<double>(1, p, Theta, columnMajor);
    _ThetaProp = _Theta;
    _PriorMean = MatrixRect<double>(1, p, priorTheta, columnMajor);
    _PriorInvVar = MatrixRect<double>(1, p, priorTheta + p, columnMajor);
    _PriorWMean = MatrixRect<double>(1, p, priorTheta, priorTheta + p, elementwise);
    _ThetaWork = MatrixRect<double>(1, p);
    _U = MatrixRect<double>(1, p);
    _I = MatrixLT<double>(p);
    if (n > 0) {
      _X = MatrixRect<double>(p, n, X, columnMajor);
      _eta = MatrixRect<double>(1, n);
      designPoiss::linearPredictor(_eta.aP(), _X.aP(), _Theta.aP(), _n, _p);
      _etaProp = _eta;
      _XXt = obsProducts::newArray<MatrixLT<double>>(n, kOomBuild);
      designPoiss::outerProducts(_XXt.get(), _X.aP(), _n, _p);
    }
  } else if (n > 0) {
    _eta = MatrixRect<double>(1, n);
  }
}

PredictorPoiss::PredictorPoiss(const PredictorPoiss& P) : PredictorPoiss() {
  assignFrom(P, kOomCopy);
}

PredictorPoiss& PredictorPoiss::operator=(const PredictorPoiss& P) {
  if (this != &P) assignFrom(P, kOomAssign);
  return *this;
}

PredictorPoiss::~PredictorPoiss() {}

void PredictorPoiss::assignFrom(const PredictorPoiss& P, const char* outOfMemory) {
  std::unique_ptr<MatrixLT<double>[]> XXt = obsProducts::copyArray(P._XXt.get(), P._n, outOfMemory);
  _p = P._p;
  _nTheta = P._nTheta;
  _n = P._n;
  _Theta = P._Theta;
  _ThetaProp = P._ThetaProp;
  _PriorMean = P._PriorMean;
  _PriorInvVar = P._PriorInvVar;
  _PriorWMean = P._PriorWMean;
  _ThetaWork = P._ThetaWork;
  _U = P._U;
  _I = P._I;
  _eta = P._eta;
  _etaProp = P._etaProp;
  _X = P._X;
  _XXt = std::move(XXt);
  _work = P._work;
}

void PredictorPoiss::change_Theta(const double* newTheta) {
  std::copy(newTheta, newTheta + std::max(_p, 0), _Theta.aP());
  if (_n > 0 && _p > 0) designPoiss::linearPredictor(_eta.aP(), _X.aP(), _Theta.aP(), _n, _p);
}

void PredictorPoiss::ll_poisson(double* ll, double* mu, const double* offset, const int* y,
                                const double* log_y_factor, const int& order) {
  Ll_poisson::ll_poisson(ll, _U.aP(), _I.aP(), _eta.aP(), mu, offset, _Theta.aP(), y,
                         log_y_factor, _X.aP(), _XXt.get(), _n, _p, order);
}

void PredictorPoiss::update1(int* accept, double* ll, double* mu, double* muProp,
                             const double* offset, const int* y, const double* log_y_factor) {
  // No coefficients: nothing to propose, and the proposal arrays the step would
  // write do not exist.
  if (_p <= 0) return;
  const bool diagPrior = true;
  mcmc_common::update_reg_gamermanPoiss(
      accept, ll, _U.aP(), _I.aP(), _eta.aP(), _etaProp.aP(), mu, muProp, _work.aP(), offset,
      _Theta.aP(), _ThetaProp.aP(), y, log_y_factor, _X.aP(), _XXt.get(), _n, _p,
      _PriorMean.aP(), _PriorWMean.aP(), _PriorInvVar.aP(), nullptr, diagPrior,
      _ThetaWork.aP(), "PredictorPoiss::update1");
}

void PredictorPoiss::print(const int& nobs) const {
  const int shown = nobs < 0 ? _n : std::min(nobs, _n);
  Rprintf("\nObject of class PredictorPoiss:\n");
  Rprintf("=================================\n");
  Rprintf("p=%d,  nTheta=%d\n", _p, _nTheta);
  Rprintf("n=%d\n", _n);
  Rprintf("\nTHETA:\n");
  _Theta.print(noHeader, allColumns);

  Rprintf("\nPRIOR FOR THETA:\n");
  Rprintf("* PriorMean: ");
  _PriorMean.print(noHeader, allColumns);
  Rprintf("* PriorInvVar: ");
  _PriorInvVar.print(noHeader, allColumns);
  Rprintf("* PriorWMean: ");
  _PriorWMean.print(noHeader, allColumns);

  Rprintf("\nLINEAR PREDICTORS:\n");
  Rprintf("* eta:\n");
  _eta.print(noHeader, shown);

  Rprintf("\nDESIGN MATRICES:\n");
  Rprintf("* X:\n");
  _X.print(noHeader, shown);
  Rprintf("\n");
}
