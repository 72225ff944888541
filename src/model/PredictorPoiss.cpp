/*
 * Keeps the linear predictors of the Poisson fixed effects in step with their coefficients and
 * runs the sampler's move on them. Construction sets up the prior and coefficients first and then
 * forms _eta from them; change_Theta redoes that product block by block. update1 passes the fields
 * to mcmc_common and, on acceptance, exchanges current and proposed arrays. usePool replaces the
 * blocks that change_Theta and update1 work through.
 */
#include "model/PredictorPoiss.h"

#include <algorithm>

#include "core/hostGuard.h"
#include "core/returnR.h"
#include "model/designPoiss.h"
#include "model/ll_poisson.h"
#include "model/mcmc_common.h"
#include "model/modelPrint.h"

namespace {
const int columnMajor = 0;
}  // namespace

PredictorPoiss::PredictorPoiss() {}

PredictorPoiss::PredictorPoiss(const int& p, const int& n, const double* Theta,
                               const double* priorTheta, const double* X)
    : _p(p) {
  _nTheta = p;
  _n = n;
  // One packed triangle: p = 3 gives 3 * 4 / 2 = 6 values, while p = 0 gives 0, which the next
  // line raises to 1.
  const int lengthI = p * (p + 1) / 2;
  _work = MatrixRect<double>(1, lengthI > 0 ? lengthI : 1);

  if (p > 0) {
    buildPrior(p, Theta, priorTheta);
    if (n > 0) {
      _X = MatrixRect<double>(p, n, X, columnMajor);
      _eta = MatrixRect<double>(1, n);
      designPoiss::linearPredictor(_eta.aP(), _X.aP(), _Theta.aP(), _n, _p);
      // The copy gives _etaProp the size of _eta, which the swap in update1 relies on.
      _etaProp = _eta;
    }
  } else if (n > 0) {
    _eta = MatrixRect<double>(1, n);
  }
}

void PredictorPoiss::change_Theta(const double* newTheta) {
  std::copy(newTheta, newTheta + std::max(_p, 0), _Theta.aP());
  if (_n <= 0 || _p <= 0) return;
  // Columns are observations, so with p = 3 a block starting at s = 10 reads _X from element 30.
  _blocks.map(_n, [&](int s, int len) {
    designPoiss::linearPredictor(_eta.aP() + s, _X.aP() + _p * s, _Theta.aP(), len, _p);
  });
}

void PredictorPoiss::ll_poisson(double* ll, double* mu, const double* offset, const int* y,
                                const double* log_y_factor, const int& order) {
  Ll_poisson::ll_poisson(ll, _U.aP(), _I.aP(), _eta.aP(), mu, offset, _Theta.aP(), y,
                         log_y_factor, _X.aP(), _n, _p, order);
}

void PredictorPoiss::update1(int* accept, double* ll, MatrixRect<double>* mu,
                             MatrixRect<double>* muProp, const double* offset, const int* y,
                             const double* log_y_factor) {
  // No coefficients: nothing to propose, and the proposal arrays the step would
  // write do not exist.
  if (_p <= 0) return;
  // With copyAccepted false, an accepted proposal's predictors and means stay in the proposal
  // arrays until the swaps below bring them in.
  const bool diagPrior = true, copyAccepted = false;
  mcmc_common::update_reg_gamermanPoiss(
      accept, ll, _U.aP(), _I.aP(), _eta.aP(), _etaProp.aP(), mu->aP(), muProp->aP(), _work.aP(),
      offset, _Theta.aP(), _ThetaProp.aP(), y, log_y_factor, _X.aP(), _n, _p, _PriorMean.aP(),
      _PriorWMean.aP(), _PriorInvVar.aP(), nullptr, diagPrior, _ThetaWork.aP(),
      "PredictorPoiss::update1", &_blocks, copyAccepted);
  if (!*accept) return;
  // The previous state ends up in _etaProp and muProp, so pointers obtained from aP() before the
  // call must be fetched again.
  _eta.swap(_etaProp);
  mu->swap(*muProp);
}

void PredictorPoiss::usePool(ThreadPool* pool) { _blocks = ObsBlocks(_n, _nTheta, 0, pool); }

void PredictorPoiss::print(const int& nobs) const {
  const int shown = nobs < 0 ? _n : std::min(nobs, _n);
  Host::print("\nObject of class PredictorPoiss:\n");
  Host::print("=================================\n");
  Host::print("p=%d,  nTheta=%d\n", _p, _nTheta);
  Host::print("n=%d\n", _n);
  modelPrint::coefficients(_Theta, _PriorMean, _PriorInvVar, _PriorWMean);
  const MatrixRect<double>* none = nullptr;
  modelPrint::predictorsAndDesign(shown, _eta, none, none, none, _X);
}
