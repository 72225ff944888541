#include "model/RandomCL.h"

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gspline/GsplineRE.h"
#include "model/ll_cumlogit.h"
#include "model/mcmc_RandomGspline.h"
#include "model/mcmc_common.h"
#include "model/modelPrint.h"
#include "model/util_cumlogit.h"

namespace {
const char* const kBadPrior =
    "Error in RandomCL: RandomCL::RandomCL(...), incorrect mean_ivarPrior argument";

const int columnMajor = 0;
}  // namespace

RandomCL::RandomCL() {}

RandomCL::RandomCL(const int& p, const int& q, const int& N, const int* ni, const int& C,
                   const double* theta, const double* REMeanInvVar, const int& REdist,
                   const int* mean_ivarPrior, const double* REMeanPrior,
                   const double* REInvVarPrior, const double* X, const double* V)
    : _p(p), _q(q) {
  _N = N;
  setClusters(N, ni, "Error in RandomCL: RandomCL::RandomCL(...), N > 0 & any ni <= 0");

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
  buildMoments(REMeanInvVar, mean_ivarPrior, REMeanPrior, REInvVarPrior, "RandomCL", kBadPrior);
  if (N <= 0) return;
  startEffects(theta);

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
}

void RandomCL::ll_cumlogit2(double* ll, double* prob, int* anyZero, const double* offset,
                            const int* y, const int& updateEta, const int& order,
                            ll_cumlogit_fn fn) {
  const int C1 = _C + 1;
  if (order == 0 && clusterSteps::phased(_n, _pool)) {
    clusterSteps::sum(*_pool, _steps, _N, ll, anyZero,
                      [&](int k, clusterSteps::Slot& sl, int* zero) {
      const int start = _steps.start[k];
      double llk = 0.0;
      fn(&llk, &sl.U, &sl.I, _etaX.aP() + start, _etaV.aP() + _C * start, _eta.aP() + _C * start,
         prob + C1 * start, sl.work.aP(), zero, offset + _C * start, _Theta.aP() + _nTheta * k,
         y + start, _X.aP() + _p * start, _V.aP() + _q * start, _ni.aP()[k], _C, _p, _q,
         updateEta, order);
      return llk;
    });
    return;
  }
  *ll = 0.0;
  *anyZero = 0;
  for (int k = 0, start = 0; k < _N; start += _ni.aP()[k], k++) {
    double llk = 0.0;
    int anyZerok = 0;
    fn(&llk, &_U, &_I, _etaX.aP() + start, _etaV.aP() + _C * start, _eta.aP() + _C * start,
       prob + C1 * start, _work.aP(), &anyZerok, offset + _C * start,
       _Theta.aP() + _nTheta * k, y + start, _X.aP() + _p * start, _V.aP() + _q * start,
       _ni.aP()[k], _C, _p, _q, updateEta, order);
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
  updateClusters(accept, ll, prob, probProp, offset, y, nullptr, "RandomCL::updateRE1");
}

void RandomCL::updateRE2(int* accept, double* ll, MatrixRect<double>* prob,
                         MatrixRect<double>* probProp, const GsplineRE& gspline,
                         const MatrixRect<double>* offset, const MatrixRect<int>* y,
                         const MatrixRect<int>* alloc) {
  if (_nTheta == 0) return;
  mcmc_Random::requireGsplineDimension(gspline, _nTheta, "RandomCL: updateRE2");
  const mcmc_Random::GsplineREPrior gs(gspline, *alloc);
  updateClusters(accept, ll, prob, probProp, offset, y, &gs, "RandomCL::updateRE2");
}

void RandomCL::updateClusters(int* accept, double* ll, MatrixRect<double>* prob,
                              MatrixRect<double>* probProp, const MatrixRect<double>* offset,
                              const MatrixRect<int>* y, const mcmc_Random::GsplineREPrior* gs,
                              const char* caller) {
  // Normal: one prior N(_REMean, _REInvVar^{-1}) for all; G-spline: the
  // prior of each cluster's component, a diagonal precision.
  const bool diagPrior = gs != nullptr;
  const double* priorMean = gs ? _ThetaBar.aP() : _REMean.aP();
  const double* priorInvVar = gs ? gs->invsigma2Scaled : _REInvVar.aP();
  if (!gs) Ab2(_REWMean.aP(), &_REInvVar, _REMean.aP());
  if (clusterSteps::phased(_n, _pool)) {
    updatePhased(accept, ll, prob, probProp, offset, y, gs, priorMean, priorInvVar, caller);
    return;
  }
  *ll = 0.0;
  const int C1 = _C + 1;
  for (int k = 0, start = 0; k < _N; start += _ni.aP()[k], k++) {
    if (gs) gs->clusterPrior(_ThetaBar.aP(), _REWMean.aP(), _REMean.aP(), k, _nTheta);
    double llk = 0.0;
    mcmc_common::update_reg_gamermanCL(
        accept + k, &llk, &_U, &_I, _etaX.aP() + start, _etaXProp.aP(),
        _etaV.aP() + _C * start, _etaVProp.aP(), _eta.aP() + _C * start, _etaProp.aP(),
        prob->aP() + C1 * start, probProp->aP(), _work.aP(), offset->aP() + _C * start,
        _Theta.aP() + _nTheta * k, _ThetaProp.aP(), y->aP() + start, _X.aP() + _p * start,
        _V.aP() + _q * start, _ni.aP()[k], _C, _p, _q, priorMean, _REWMean.aP(), priorInvVar,
        &_REInvVarL, diagPrior, &_ThetaWork, ll_cumlogitFS2, ll_cumlogitNR2, caller);
    *ll += llk;
  }
}

void RandomCL::usePool(ThreadPool* pool) {
  _pool = pool;
  if (!clusterSteps::phased(_n, pool) || _nTheta <= 0) return;
  _steps = clusterSteps::Store(*pool, _nTheta, _N, _ni.aP(), 5 * _C);
  _steps.etaXProp = MatrixRect<double>(1, _n);
  _steps.etaVProp = MatrixRect<double>(_C, _n);
  _steps.etaProp = MatrixRect<double>(_C, _n);
}

void RandomCL::updatePhased(int* accept, double* ll, MatrixRect<double>* prob,
                            MatrixRect<double>* probProp, const MatrixRect<double>* offset,
                            const MatrixRect<int>* y, const mcmc_Random::GsplineREPrior* gs,
                            const double* priorMean, const double* priorInvVar,
                            const char* caller) {
  clusterSteps::Store& st = _steps;
  const int C = _C, C1 = _C + 1, d = _nTheta;
  const bool diagPrior = gs != nullptr;
  // Where cluster k's slices of an array with `rows` values per observation begin.
  auto at = [&](int k, int rows) { return static_cast<long long>(rows) * st.start[k]; };
  auto eval = [&](int k, clusterSteps::Slot& sl) {
    const double* pm = priorMean;
    const double* pw = _REWMean.aP();
    if (gs) {
      gs->clusterPrior(sl.ThetaBar.aP(), sl.REWMean.aP(), _REMean.aP(), k, d);
      pm = sl.ThetaBar.aP();
      pw = sl.REWMean.aP();
    }
    return mcmc_common::evaluate_reg_gamermanCL(
        &st.llCur[k], &sl.U, &sl.I, _etaX.aP() + at(k, 1), st.etaXProp.aP() + at(k, 1),
        _etaV.aP() + at(k, C), st.etaVProp.aP() + at(k, C), _eta.aP() + at(k, C),
        st.etaProp.aP() + at(k, C), prob->aP() + at(k, C1), probProp->aP() + at(k, C1),
        sl.work.aP(), offset->aP() + at(k, C), _Theta.aP() + d * k, st.ThetaProp.aP() + d * k,
        y->aP() + at(k, 1), _X.aP() + at(k, _p), _V.aP() + at(k, _q), _ni.aP()[k], C, _p, _q,
        pm, pw, priorInvVar, &_REInvVarL, diagPrior, &sl.ThetaWork, ll_cumlogitFS2,
        ll_cumlogitNR2, st.z.aP() + d * k, nullptr);
  };
  auto commit = [&](int k) {
    const int nk = _ni.aP()[k];
    auto copy = [&](double* to, const double* from, int rows) {
      std::copy(from + at(k, rows), from + at(k, rows) + rows * nk, to + at(k, rows));
    };
    copy(_etaX.aP(), st.etaXProp.aP(), 1);
    copy(prob->aP(), probProp->aP(), C1);
    copy(_etaV.aP(), st.etaVProp.aP(), C);
    copy(_eta.aP(), st.etaProp.aP(), C);
    std::copy(st.ThetaProp.aP() + d * k, st.ThetaProp.aP() + d * (k + 1), _Theta.aP() + d * k);
  };
  clusterSteps::run(*_pool, st, _N, d, accept, ll, mcmc_common::drawProposalCL, eval,
                    [&](int, int status) { mcmc_common::failStepCL(caller, status); }, commit);
  // As the plain loop leaves them: the prior of the last cluster.
  if (gs && _N > 0) gs->clusterPrior(_ThetaBar.aP(), _REWMean.aP(), _REMean.aP(), _N - 1, d);
}

void RandomCL::print(const int& nobs) const {
  const int shown = nobs < 0 ? _N : std::min(nobs, _N);
  Host::print("\nObject of class RandomCL:\n");
  Host::print("=========================\n");
  Host::print("q=%d,  C=%d,  p=%d,  nTheta=%d\n", _q, _C, _p, _nTheta);
  modelPrint::randomEffects(*this, shown);
  modelPrint::predictorsAndDesign(shown, _eta, &_etaV, &_etaX, &_V, _X);
}
