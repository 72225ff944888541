#include "model/RandomCL.h"

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gspline/BiGspline2.h"
#include "gspline/Gspline2.h"
#include "model/REmoments.h"
#include "model/ll_cumlogit.h"
#include "model/mcmc_RandomGspline.h"
#include "model/mcmc_common.h"
#include "model/modelPrint.h"
#include "model/obsProducts.h"
#include "model/util_cumlogit.h"

namespace {
const char* const kOomBuild = "Out of memory in RandomCL: RandomCL::RandomCL(...)";
const char* const kOomCopy = "Out of memory in RandomCL: RandomCL::RandomCL(P)";
const char* const kOomAssign = "Out of memory in RandomCL: RandomCL::operator=";
const char* const kBadPrior =
    "Error in RandomCL: RandomCL::RandomCL(...), incorrect mean_ivarPrior argument";

const int columnMajor = 0;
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
  REmoments::clusters(*this, N, ni,
                      "Error in RandomCL: RandomCL::RandomCL(...), N > 0 & any ni <= 0");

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
  REmoments::build(*this, REMeanInvVar, mean_ivarPrior, REMeanPrior, REInvVarPrior, "RandomCL",
                   kBadPrior);
  if (N <= 0) return;
  REmoments::startEffects(*this, theta);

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
                                  _eta.aP() + C * start, _Theta.aP() + _nTheta * k,
                                  _X.aP() + p * start, _V.aP() + q * start, _ni.aP()[k], _C,
                                  _p, _q);
  obsProducts::make(&_XXt, &_VVt, &_XVt, _X.aP(), _V.aP(), _n, _p, _q, kOomBuild);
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
  _C = R._C;
  REmoments::copyFields(*this, R);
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

void RandomCL::updateRE2(int* accept, double* ll, MatrixRect<double>* prob,
                         MatrixRect<double>* probProp, const Gspline2* gspline,
                         const MatrixRect<double>* offset, const MatrixRect<int>* y,
                         const MatrixRect<int>* alloc) {
  if (_nTheta == 0) return;
  if (_nTheta == 2) errorR("Error in RandomCL: RandomCL::updateRE2. Not implemented for _nTheta = 2");
  if (_nTheta != 1) errorR("Error in RandomCL: RandomCL::updateRE2. Not implemented for _nTheta > 2");
  const double* knotsScaled[1] = {gspline->knotsScaled(0)};
  const int K0 = gspline->K()[0];
  updateREGspline(accept, ll, prob, probProp, offset, y, alloc, knotsScaled,
                  gspline->invsigma2Scaled(), K0, 2 * K0 + 1, 0, "RandomCL::updateRE2");
}

void RandomCL::updateRE2Bi(int* accept, double* ll, MatrixRect<double>* prob,
                           MatrixRect<double>* probProp, const BiGspline2* gspline,
                           const MatrixRect<double>* offset, const MatrixRect<int>* y,
                           const MatrixRect<int>* alloc) {
  if (_nTheta != 2) {
    Host::printErr("_nTheta=%d,  BiGspline2A::_dim=%d\n", _nTheta, 2);
    errorR("Error in RandomCL: updateRE2Bi(). Not implemented for this dimension.");
  }
  const double* knotsScaled[2] = {gspline->knotsScaled(0), gspline->knotsScaled(1)};
  const int K0 = gspline->K()[0];
  updateREGspline(accept, ll, prob, probProp, offset, y, alloc, knotsScaled,
                  gspline->invsigma2Scaled(), K0, 2 * K0 + 1, 1, "RandomCL::updateRE2Bi");
}

void RandomCL::updateREGspline(int* accept, double* ll, MatrixRect<double>* prob,
                               MatrixRect<double>* probProp, const MatrixRect<double>* offset,
                               const MatrixRect<int>* y, const MatrixRect<int>* alloc,
                               const double* const* knotsScaled, const double* invsigma2Scaled,
                               const int& K0, const int& L0, const int& bivariate,
                               const char* caller) {
  static const bool diagPrior = true;
  *ll = 0.0;
  const int C1 = _C + 1;
  for (int k = 0, start = 0; k < _N; start += _ni.aP()[k], k++) {
    mcmc_Random::gspline_prior_mean(_ThetaBar.aP(), _REWMean.aP(), _REMean.aP(), alloc->aP(), k,
                                    knotsScaled, invsigma2Scaled, bivariate, _nTheta, K0, L0);
    double llk = 0.0;
    mcmc_common::update_reg_gamermanCL(
        accept + k, &llk, &_U, &_I, _etaX.aP() + start, _etaXProp.aP(),
        _etaV.aP() + _C * start, _etaVProp.aP(), _eta.aP() + _C * start, _etaProp.aP(),
        prob->aP() + C1 * start, probProp->aP(), _work.aP(), offset->aP() + _C * start,
        _Theta.aP() + _nTheta * k, _ThetaProp.aP(), y->aP() + start, _X.aP() + _p * start,
        _V.aP() + _q * start, _XXt.get() + start, _VVt.get() + start, _XVt.get() + start,
        _ni.aP()[k], _C, _p, _q, _ThetaBar.aP(), _REWMean.aP(), invsigma2Scaled, &_REInvVarL,
        diagPrior, &_ThetaWork, ll_cumlogitFS2, ll_cumlogitNR2, caller);
    *ll += llk;
  }
}

int RandomCL::invert_REInvVar() { return REmoments::invert(*this); }

void RandomCL::invert_REInvVarFromL() { REmoments::invertFromL(*this); }

void RandomCL::print(const int& nobs) const {
  const int shown = nobs < 0 ? _N : std::min(nobs, _N);
  Host::print("\nObject of class RandomCL:\n");
  Host::print("=========================\n");
  Host::print("q=%d,  C=%d,  p=%d,  nTheta=%d\n", _q, _C, _p, _nTheta);
  modelPrint::randomEffects(*this, shown);
  modelPrint::predictorsAndDesign(shown, _eta, &_etaV, &_etaX, &_V, _X);
}
