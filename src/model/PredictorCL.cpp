/*
 * Keeps the coefficients of the cumulative logit model together with the linear predictors they
 * imply. Construction and a change of coefficients recompute the predictors from the design
 * matrices, while a Metropolis-Hastings step has them computed in the proposal arrays and swaps
 * these in on acceptance. With no coefficients only a zero _eta is allocated, which is why the
 * methods that touch the other predictors return early or require coefficients.
 */
#include "model/PredictorCL.h"

#include <algorithm>

#include "core/hostGuard.h"
#include "core/returnR.h"
#include "model/ll_cumlogit.h"
#include "model/mcmc_common.h"
#include "model/modelPrint.h"
#include "model/util_cumlogit.h"

namespace {
const int columnMajor = 0;
}  // namespace

PredictorCL::PredictorCL() {}

PredictorCL::PredictorCL(const int& p, const int& q, const int& n, const int& C,
                         const double* Theta, const double* priorTheta, const double* X,
                         const double* V)
    : _p(p), _q(q) {
  _n = n;
  // Checked before C enters any size below.
  if (C < 1) errorR("Error in PredictorCL: PredictorCL::PredictorCL(...), C < 1");
  _C = C;
  // With p = 2, q = 1 and C = 3 there are 2 + 1 * 3 = 5 coefficients.
  _nTheta = p + q * C;
  _work = MatrixRect<double>(1, 5 * C);

  if (_nTheta > 0) {
    buildPrior(_nTheta, Theta, priorTheta);
    if (n > 0) {
      _X = MatrixRect<double>(p, n, X, columnMajor);
      _V = MatrixRect<double>(q, n, V, columnMajor);
      _etaX = MatrixRect<double>(1, n);
      _etaV = MatrixRect<double>(C, n);
      _eta = MatrixRect<double>(C, n);
      util_cumlogit::etas_cumlogit2(_etaX.aP(), _etaV.aP(), _eta.aP(), _Theta.aP(), _X.aP(),
                                    _V.aP(), _n, _C, _p, _q);
      // The proposal arrays must have the same shapes as the current ones, since update1()
      // exchanges them whole.
      _etaXProp = _etaX;
      _etaVProp = _etaV;
      _etaProp = _eta;
    }
  } else if (n > 0) {
    _eta = MatrixRect<double>(C, n);
  }
}

void PredictorCL::change_Theta(const double* newTheta) {
  std::copy(newTheta, newTheta + std::max(_nTheta, 0), _Theta.aP());
  // Without coefficients the linear predictors stay zero (and etaX, etaV do
  // not exist).
  if (_n <= 0 || _nTheta <= 0) return;
  // Each block covers observations s to s + len - 1 and writes only its own columns. The offsets
  // scale with the rows per observation: with C = 3, a block at s = 100 starts at element 300 of
  // _etaV and _eta but at element 100 of _etaX.
  _blocks.map(_n, [&](int s, int len) {
    util_cumlogit::etas_cumlogit2(_etaX.aP() + s, _etaV.aP() + _C * s, _eta.aP() + _C * s,
                                  _Theta.aP(), _X.aP() + _p * s, _V.aP() + _q * s, len, _C, _p,
                                  _q);
  });
}

// The call writes to the object's own _U, _I and _work, so calls on one object must not overlap,
// and the score and information of an earlier call are lost.
void PredictorCL::ll_cumlogit2(double* ll, double* prob, int* anyZero, const double* offset,
                               const int* y, const int& updateEta, const int& order,
                               ll_cumlogit_fn fn) {
  fn(ll, &_U, &_I, _etaX.aP(), _etaV.aP(), _eta.aP(), prob, _work.aP(), anyZero, offset,
     _Theta.aP(), y, _X.aP(), _V.aP(), _n, _C, _p, _q, updateEta, order);
}

// When there are no coefficients, *accept, *ll and the probabilities keep the values the caller
// gave them.
void PredictorCL::update1(int* accept, double* ll, MatrixRect<double>* prob,
                          MatrixRect<double>* probProp, const MatrixRect<double>* offset,
                          const MatrixRect<int>* y) {
  // No coefficients: nothing to propose, and the linear predictors the step
  // would read do not exist.
  if (_nTheta <= 0) return;
  // With copyAccepted false the step leaves an accepted state in the proposal arrays, and the
  // swaps below must follow.
  const bool diagPrior = true, copyAccepted = false;
  mcmc_common::update_reg_gamermanCL(
      accept, ll, &_U, &_I, _etaX.aP(), _etaXProp.aP(), _etaV.aP(), _etaVProp.aP(), _eta.aP(),
      _etaProp.aP(), prob->aP(), probProp->aP(), _work.aP(), offset->aP(), _Theta.aP(),
      _ThetaProp.aP(), y->aP(), _X.aP(), _V.aP(), _n, _C, _p, _q, _PriorMean.aP(),
      _PriorWMean.aP(), _PriorInvVar.aP(), nullptr, diagPrior, &_ThetaWork, ll_cumlogitFS2,
      ll_cumlogitNR2, "PredictorCL::update1", copyAccepted, &_blocks);
  // After a rejection the current arrays still match _Theta, so nothing is exchanged.
  if (!*accept) return;
  // Exchanging avoids copying n columns; afterwards the proposal arrays hold the previous state,
  // to be overwritten by the next step.
  _etaX.swap(_etaXProp);
  _etaV.swap(_etaVProp);
  _eta.swap(_etaProp);
  prob->swap(*probProp);
}

// The 5 * C scratch matches the size of _work. The blocks take _n and _nTheta as they are now, so
// this belongs after construction with data.
void PredictorCL::usePool(ThreadPool* pool) { _blocks = ObsBlocks(_n, _nTheta, 5 * _C, pool); }

void PredictorCL::print(const int& nobs) const {
  // A request beyond the data is cut: nobs = 10 with n = 4 shows 4 observations.
  const int shown = nobs < 0 ? _n : std::min(nobs, _n);
  Host::print("\nObject of class PredictorCL:\n");
  Host::print("============================\n");
  Host::print("q=%d,  C=%d,  p=%d,  nTheta=%d\n", _q, _C, _p, _nTheta);
  Host::print("n=%d\n", _n);
  modelPrint::coefficients(_Theta, _PriorMean, _PriorInvVar, _PriorWMean);
  modelPrint::predictorsAndDesign(shown, _eta, &_etaV, &_etaX, &_V, _X);
}
