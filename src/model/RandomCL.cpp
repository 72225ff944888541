#include "model/RandomCL.h"

#include <R_ext/Print.h>

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/returnR.h"
#include "model/ll_cumlogit.h"
#include "model/mcmc_common.h"
#include "model/obsProducts.h"
#include "model/util_cumlogit.h"

namespace {
const char* const kOomBuild = "Out of memory in RandomCL: RandomCL::RandomCL(...)";
const char* const kOomCopy = "Out of memory in RandomCL: RandomCL::RandomCL(P)";
const char* const kOomAssign = "Out of memory in RandomCL: RandomCL::operator=";
const char* const kBadPrior =
    "Error in RandomCL: RandomCL::RandomCL(...), incorrect mean_ivarPrior argument";

const int columnMajor = 0;
const int packed = 0;
const int elementwise = 1;
const int keepTransformed = 0;  // cholesky0: leave the factor even when rank-deficient
const int inverseOfMatrix = 0;  // chol_inv0 / chinv0: the inverse of L L'
const int noHeader = 0;
const int allColumns = -1;

const char* distributionName(int REdist) {
  static const char* const names[] = {"None", "Normal", "G-spline"};
  return REdist >= 0 && REdist <= 2 ? names[REdist] : "Unknown";
}

// The off-diagonal elements of a packed matrix set to 0.
void keepDiagonal(MatrixLT<double>* A) {
  const int n = A->nrow();
  double* a = A->aP();
  for (int j = 0; j < n; j++)
    for (int i = j + 1; i < n; i++) a[A->diagIP()[j] + i - j] = 0.0;
}
}  // namespace

RandomCL::RandomCL()
    : _p(0), _q(0), _nTheta(0), _N(0), _maxni(0), _n(0), _C(1), _REdist(None),
      _prior_for_REMean(0), _prior_for_REInvVar(0) {}

RandomCL::RandomCL(const int& p, const int& q, const int& N, const int* ni, const int& C,
                   const double* theta, const double* REMeanInvVar, const int& REdist,
                   const int* mean_ivarPrior, const double* REMeanPrior,
                   const double* REInvVarPrior, const double* X, const double* V)
    : _p(p), _q(q), _nTheta(0), _N(N), _maxni(0), _n(0), _C(1), _REdist(None),
      _prior_for_REMean(0), _prior_for_REInvVar(0) {
  if (N > 0) {
    _ni = MatrixRect<int>(1, N, ni, columnMajor);
    if (_ni.anyNonNeg()) errorR("Error in RandomCL: RandomCL::RandomCL(...), N > 0 & any ni <= 0");
    _maxni = _ni.max();
    _n = _ni.sum();
  }

  if (C < 1) errorR("Error in RandomCL: RandomCL::RandomCL(...), C < 1");
  _C = C;
  _nTheta = p + q * C;
  _work = MatrixRect<double>(1, 5 * C);

  if (REdist < 0 || REdist > 2)
    errorR("Error in RandomCL: RandomCL::RandomCL(...), incorrect REdist argument");
  _REdist = REdist;

  if (_nTheta <= 0) {
    if (N > 0) _eta = MatrixRect<double>(C, _n);
    return;
  }
  const int nTheta = _nTheta;

  _ThetaBar = MatrixRect<double>(1, nTheta);
  _ThetaProp = MatrixRect<double>(1, nTheta);
  _ThetaWork = MatrixRect<double>(1, nTheta);

  _REMean = MatrixRect<double>(1, nTheta, REMeanInvVar, columnMajor);
  _REInvVar = MatrixLT<double>(nTheta, REMeanInvVar + nTheta, packed);
  _prior_for_REMean = mean_ivarPrior[0];
  _prior_for_REInvVar = mean_ivarPrior[1];
  // Independent priors on the components: the precision is diagonal.
  if (_prior_for_REInvVar == 2 || _prior_for_REInvVar == 3) keepDiagonal(&_REInvVar);

  _REInvVarL = _REInvVar;
  const int rank = cholesky0(_REInvVarL.aP(), _REInvVarL.workP(), nTheta, _REInvVarL.diagIP(),
                             keepTransformed);
  if (rank < nTheta) {
    Rprintf("WARNING: RandomCL: RandomCL::RandomCL(...), supplied _REInvVar is not of full rank\n");
    Rprintf("_REInvVar:\n");
    _REInvVar.print(noHeader);
  }
  _REVar = _REInvVarL;
  chinv0(_REVar.aP(), _REVar.workP(), nTheta, _REVar.diagIP(), inverseOfMatrix);

  _REWMean = MatrixRect<double>(1, nTheta);
  Ab2(_REWMean.aP(), &_REInvVar, _REMean.aP());
  _U = MatrixRect<double>(1, nTheta);
  _I = MatrixLT<double>(nTheta);

  switch (_prior_for_REMean) {
    case 0:
      _REMeanPriorMean = MatrixRect<double>(1, nTheta);
      _REMeanPriorInvVar = MatrixRect<double>(1, nTheta);
      _REMeanPriorWMean = MatrixRect<double>(1, nTheta);
      break;
    case 1:
      _REMeanPriorMean = MatrixRect<double>(1, nTheta, REMeanPrior, columnMajor);
      _REMeanPriorInvVar = MatrixRect<double>(1, nTheta, REMeanPrior + nTheta, columnMajor);
      _REMeanPriorWMean =
          MatrixRect<double>(1, nTheta, REMeanPrior, REMeanPrior + nTheta, elementwise);
      break;
    default:
      errorR(kBadPrior);
  }

  _REInvVarPriorInvScale = MatrixLT<double>(nTheta);
  switch (_prior_for_REInvVar) {
    case 0:
      _REInvVarPriorDF = MatrixRect<double>(1, 1);
      break;
    case 1:
      _REInvVarPriorDF = MatrixRect<double>(1, 1, REInvVarPrior, columnMajor);
      _REInvVarPriorInvScale = MatrixLT<double>(nTheta, REInvVarPrior + 1, packed);
      break;
    case 2:  // upper limits S_j of the standard deviations, stored as 1/S_j^2
      _REInvVarPriorDF = MatrixRect<double>(1, 1);
      for (int j = 0; j < nTheta; j++)
        _REInvVarPriorInvScale.aP()[j] = 1.0 / (REInvVarPrior[j] * REInvVarPrior[j]);
      break;
    case 3:  // gamma shapes, then rates
      _REInvVarPriorDF = MatrixRect<double>(1, nTheta, REInvVarPrior, columnMajor);
      std::copy(REInvVarPrior + nTheta, REInvVarPrior + 2 * nTheta,
                _REInvVarPriorInvScale.aP());
      break;
    default:
      errorR(kBadPrior);
  }

  _work2 = MatrixRect<double>(1, 2 * nTheta * nTheta);
  _work3 = MatrixRect<double>(1, 4 * nTheta);

  if (N <= 0) return;

  _Theta = MatrixRect<double>(nTheta, N, theta, columnMajor);
  const int rowMeans = 1;
  _Theta.mean(_ThetaBar.aP(), rowMeans);
  _ThetaCentred = _Theta;
  // A starting value only: every later use overwrites _I.
  NSampleVar(&_I, _ThetaCentred.aP(), _Theta.aP(), _REMean.aP(), N);

  _X = MatrixRect<double>(p, _n, X, columnMajor);
  _V = MatrixRect<double>(q, _n, V, columnMajor);
  _etaX = MatrixRect<double>(1, _n);
  _etaXProp = MatrixRect<double>(1, _maxni);
  _etaV = MatrixRect<double>(C, _n);
  _etaVProp = MatrixRect<double>(C, _maxni);
  _eta = MatrixRect<double>(C, _n);
  _etaProp = MatrixRect<double>(C, _maxni);
  for (int k = 0, start = 0; k < N; start += _ni.aP()[k], k++)
    util_cumlogit::etas_cumlogit2(_etaX.aP() + start, _etaV.aP() + C * start,
                                  _eta.aP() + C * start, _Theta.aP() + nTheta * k,
                                  _X.aP() + p * start, _V.aP() + q * start, _ni.aP()[k], _C,
                                  _p, _q);

  _XXt = obsProducts::newArray<MatrixLT<double>>(_n, kOomBuild);
  _VVt = obsProducts::newArray<MatrixLT<double>>(_n, kOomBuild);
  _XVt = obsProducts::newArray<MatrixRect<double>>(_n, kOomBuild);
  obsProducts::fill(_XXt.get(), _VVt.get(), _XVt.get(), _X.aP(), _V.aP(), _n, _p, _q);
}

RandomCL::RandomCL(const RandomCL& R) : RandomCL() { assignFrom(R, kOomCopy); }

RandomCL& RandomCL::operator=(const RandomCL& R) {
  if (this != &R) assignFrom(R, kOomAssign);
  return *this;
}

RandomCL::~RandomCL() {}

void RandomCL::assignFrom(const RandomCL& R, const char* outOfMemory) {
  std::unique_ptr<MatrixLT<double>[]> XXt = obsProducts::copyArray(R._XXt.get(), R._n, outOfMemory);
  std::unique_ptr<MatrixLT<double>[]> VVt = obsProducts::copyArray(R._VVt.get(), R._n, outOfMemory);
  std::unique_ptr<MatrixRect<double>[]> XVt =
      obsProducts::copyArray(R._XVt.get(), R._n, outOfMemory);

  _p = R._p;
  _q = R._q;
  _nTheta = R._nTheta;
  _N = R._N;
  _ni = R._ni;
  _maxni = R._maxni;
  _n = R._n;
  _C = R._C;
  _REdist = R._REdist;
  _Theta = R._Theta;
  _REMean = R._REMean;
  _REInvVar = R._REInvVar;
  _REInvVarL = R._REInvVarL;
  _prior_for_REMean = R._prior_for_REMean;
  _REMeanPriorMean = R._REMeanPriorMean;
  _REMeanPriorInvVar = R._REMeanPriorInvVar;
  _REMeanPriorWMean = R._REMeanPriorWMean;
  _prior_for_REInvVar = R._prior_for_REInvVar;
  _REInvVarPriorDF = R._REInvVarPriorDF;
  _REInvVarPriorInvScale = R._REInvVarPriorInvScale;
  _ThetaCentred = R._ThetaCentred;
  _ThetaBar = R._ThetaBar;
  _REWMean = R._REWMean;
  _ThetaProp = R._ThetaProp;
  _ThetaWork = R._ThetaWork;
  _U = R._U;
  _REVar = R._REVar;
  _I = R._I;
  _etaX = R._etaX;
  _etaV = R._etaV;
  _eta = R._eta;
  _etaXProp = R._etaXProp;
  _etaVProp = R._etaVProp;
  _etaProp = R._etaProp;
  _X = R._X;
  _V = R._V;
  _XXt = std::move(XXt);
  _VVt = std::move(VVt);
  _XVt = std::move(XVt);
  _work = R._work;
  _work2 = R._work2;
  _work3 = R._work3;
}

void RandomCL::ll_cumlogit2(double* ll, double* prob, int* anyZero, const double* offset,
                            const int* y, const int& updateEta, const int& order,
                            ll_cumlogit_fn fn) {
  *ll = 0.0;
  *anyZero = 0;
  const int C1 = _C + 1;
  for (int k = 0, start = 0; k < _N; start += _ni.aP()[k], k++) {
    double llk = 0.0;
    int anyZerok = 0;
    fn(&llk, &_U, &_I, _etaX.aP() + start, _etaV.aP() + _C * start, _eta.aP() + _C * start,
       prob + C1 * start, _work.aP(), &anyZerok, offset + _C * start,
       _Theta.aP() + _nTheta * k, y + start, _X.aP() + _p * start, _V.aP() + _q * start,
       _XXt.get() + start, _VVt.get() + start, _XVt.get() + start, _ni.aP()[k], _C, _p, _q,
       updateEta, order);
    *ll += llk;
    if (anyZerok) *anyZero = 1;
  }
}

void RandomCL::updateRE1(int* accept, double* ll, MatrixRect<double>* prob,
                         MatrixRect<double>* probProp, const MatrixRect<double>* offset,
                         const MatrixRect<int>* y) {
  // No random effects: nothing to update, and the per-cluster slices the step
  // would read do not exist.
  if (_nTheta <= 0) return;
  Ab2(_REWMean.aP(), &_REInvVar, _REMean.aP());
  *ll = 0.0;
  const bool diagPrior = false;
  const int C1 = _C + 1;
  for (int k = 0, start = 0; k < _N; start += _ni.aP()[k], k++) {
    double llk = 0.0;
    mcmc_common::update_reg_gamermanCL(
        accept + k, &llk, &_U, &_I, _etaX.aP() + start, _etaXProp.aP(),
        _etaV.aP() + _C * start, _etaVProp.aP(), _eta.aP() + _C * start, _etaProp.aP(),
        prob->aP() + C1 * start, probProp->aP(), _work.aP(), offset->aP() + _C * start,
        _Theta.aP() + _nTheta * k, _ThetaProp.aP(), y->aP() + start, _X.aP() + _p * start,
        _V.aP() + _q * start, _XXt.get() + start, _VVt.get() + start, _XVt.get() + start,
        _ni.aP()[k], _C, _p, _q, _REMean.aP(), _REWMean.aP(), _REInvVar.aP(), &_REInvVarL,
        diagPrior, &_ThetaWork, ll_cumlogitFS2, ll_cumlogitNR2, "RandomCL::updateRE1");
    *ll += llk;
  }
}

int RandomCL::invert_REInvVar() {
  std::copy(_REInvVar.aP(), _REInvVar.aP() + _REInvVar.length(), _REVar.aP());
  return chol_inv0(_REVar.aP(), _REVar.workP(), _nTheta, _REVar.diagIP(), inverseOfMatrix,
                   static_cast<double*>(nullptr));
}

void RandomCL::invert_REInvVarFromL() {
  std::copy(_REInvVarL.aP(), _REInvVarL.aP() + _REInvVarL.length(), _REVar.aP());
  chinv0(_REVar.aP(), _REVar.workP(), _nTheta, _REVar.diagIP(), inverseOfMatrix);
}

void RandomCL::print(const int& nobs) const {
  const int shown = nobs < 0 ? _N : std::min(nobs, _N);
  Rprintf("\nObject of class RandomCL:\n");
  Rprintf("=========================\n");
  Rprintf("q=%d,  C=%d,  p=%d,  nTheta=%d\n", _q, _C, _p, _nTheta);
  Rprintf("N=%d,  n=%d,  max(ni)=%d\n", _N, _n, _maxni);
  Rprintf("ni: ");
  _ni.printI(noHeader, shown);
  Rprintf("RE distribution: %s\n", distributionName(_REdist));
  Rprintf("\nTHETA:\n");
  _Theta.print(noHeader, shown);

  Rprintf("\nMOMENTS OF THETA:\n");
  Rprintf("* REMean: ");
  _REMean.print(noHeader, allColumns);
  Rprintf("* REInvVar:\n");
  _REInvVar.print(noHeader);
  Rprintf("* REInvVarL:\n");
  _REInvVarL.print(noHeader);

  Rprintf("\nPRIOR FOR MEANS:\n");
  Rprintf("* REMeanPriorMean: ");
  _REMeanPriorMean.print(noHeader, allColumns);
  Rprintf("* REMeanPriorInvVar: ");
  _REMeanPriorInvVar.print(noHeader, allColumns);
  Rprintf("* REMeanPriorWMean: ");
  _REMeanPriorWMean.print(noHeader, allColumns);

  Rprintf("\nPRIOR FOR INVERSE VARIANCE MATRIX:\n");
  Rprintf("* REInvVarPriorDF:\n");
  _REInvVarPriorDF.print(noHeader, allColumns);
  Rprintf("* REInvVarPriorInvScale:\n");
  _REInvVarPriorInvScale.print(noHeader);

  Rprintf("\nLINEAR PREDICTORS:\n");
  Rprintf("* eta:\n");
  _eta.print(noHeader, shown);
  Rprintf("* etaV:\n");
  _etaV.print(noHeader, shown);
  Rprintf("* etaX: ");
  _etaX.print(noHeader, shown);

  Rprintf("\nDESIGN MATRICES:\n");
  Rprintf("* V:\n");
  _V.print(noHeader, shown);
  Rprintf("* X:\n");
  _X.print(noHeader, shown);
  Rprintf("\n");
}
