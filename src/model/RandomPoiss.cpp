#include "model/RandomPoiss.h"

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gspline/GsplineRE.h"
#include "model/designPoiss.h"
#include "model/ll_poisson.h"
#include "model/mcmc_RandomGspline.h"
#include "model/mcmc_common.h"
#include "model/modelPrint.h"

namespace {
const char* const kBadPrior =
    "Error in RandomPoiss: RandomPoiss::RandomPoiss(...), incorrect mean_ivarPrior argument";

const int columnMajor = 0;
}  // namespace

RandomPoiss::RandomPoiss() {}

RandomPoiss::RandomPoiss(const int& p, const int& N, const int* ni, const double* theta,
                         const double* REMeanInvVar, const int& REdist,
                         const int* mean_ivarPrior, const double* REMeanPrior,
                         const double* REInvVarPrior, const double* X)
    : _p(p) {
  _nTheta = p;
  _N = N;
  setClusters(N, ni, "Error in RandomPoiss: RandomPoiss::RandomPoiss(...), N > 0 & any ni <= 0");
  const int lengthI = p * (p + 1) / 2;
  _work = MatrixRect<double>(1, lengthI > 0 ? lengthI : 1);

  if (REdist < 0 || REdist > 2)
    errorR("Error in RandomPoiss: RandomPoiss::RandomPoiss(...), incorrect REdist argument");
  _REdist = REdist;

  if (_nTheta <= 0) {
    if (N > 0) _eta = MatrixRect<double>(1, _n);
    return;
  }
  buildMoments(REMeanInvVar, mean_ivarPrior, REMeanPrior, REInvVarPrior, "RandomPoiss",
               kBadPrior);
  if (N <= 0) return;
  startEffects(theta);

  _X = MatrixRect<double>(p, _n, X, columnMajor);
  _eta = MatrixRect<double>(1, _n);
  _etaProp = MatrixRect<double>(1, _maxni);
  for (int k = 0, start = 0; k < N; start += _ni.aP()[k], k++)
    designPoiss::linearPredictor(_eta.aP() + start, _X.aP() + p * start,
                                 _Theta.aP() + _nTheta * k, _ni.aP()[k], p);
}

void RandomPoiss::ll_poisson(double* ll, double* mu, const double* offset, const int* y,
                             const double* log_y_factor, const int& order) {
  const int p = _p;
  if (order == 0 && clusterSteps::phased(_n, _pool)) {
    clusterSteps::sum(*_pool, _steps, _N, ll, nullptr, [&](int k, clusterSteps::Slot& sl, int*) {
      const int start = _steps.start[k];
      double llk = 0.0;
      Ll_poisson::ll_poisson(&llk, sl.U.aP(), sl.I.aP(), _eta.aP() + start, mu + start,
                             offset + start, _Theta.aP() + _nTheta * k, y + start,
                             log_y_factor + start, _X.aP() + p * start, _ni.aP()[k], p, order);
      return llk;
    });
    return;
  }
  *ll = 0.0;
  for (int k = 0, start = 0; k < _N; start += _ni.aP()[k], k++) {
    double llk = 0.0;
    Ll_poisson::ll_poisson(&llk, _U.aP(), _I.aP(), _eta.aP() + start, mu + start, offset + start,
                           _Theta.aP() + _nTheta * k, y + start, log_y_factor + start,
                           _X.aP() + p * start, _ni.aP()[k], p, order);
    *ll += llk;
  }
}

void RandomPoiss::updateRE1(int* accept, double* ll, double* mu, double* muProp,
                            const double* offset, const int* y, const double* log_y_factor) {
  // No random effects: nothing to update, and the per-cluster slices the step
  // would read do not exist.
  if (_nTheta <= 0) return;
  updateClusters(accept, ll, mu, muProp, offset, y, log_y_factor, nullptr,
                 "RandomPoiss::updateRE1");
}

void RandomPoiss::updateRE2(int* accept, double* ll, double* mu, double* muProp,
                            const GsplineRE& gspline, const double* offset, const int* y,
                            const double* log_y_factor, const MatrixRect<int>* alloc) {
  if (_nTheta == 0) return;
  mcmc_Random::requireGsplineDimension(gspline, _nTheta, "RandomPoiss: updateRE2");
  const mcmc_Random::GsplineREPrior gs(gspline, *alloc);
  updateClusters(accept, ll, mu, muProp, offset, y, log_y_factor, &gs, "RandomPoiss::updateRE2");
}

void RandomPoiss::updateClusters(int* accept, double* ll, double* mu, double* muProp,
                                 const double* offset, const int* y, const double* log_y_factor,
                                 const mcmc_Random::GsplineREPrior* gs, const char* caller) {
  // Normal: one prior N(_REMean, _REInvVar^{-1}) for all; G-spline: the
  // prior of each cluster's component, a diagonal precision.
  const bool diagPrior = gs != nullptr;
  const double* priorMean = gs ? _ThetaBar.aP() : _REMean.aP();
  const double* priorInvVar = gs ? gs->invsigma2Scaled : _REInvVar.aP();
  if (!gs) Ab2(_REWMean.aP(), &_REInvVar, _REMean.aP());
  if (clusterSteps::phased(_n, _pool)) {
    updatePhased(accept, ll, mu, muProp, offset, y, log_y_factor, gs, priorMean, priorInvVar,
                 caller);
    return;
  }
  *ll = 0.0;
  const int p = _p;
  for (int k = 0, start = 0; k < _N; start += _ni.aP()[k], k++) {
    if (gs) gs->clusterPrior(_ThetaBar.aP(), _REWMean.aP(), _REMean.aP(), k, _nTheta);
    double llk = 0.0;
    mcmc_common::update_reg_gamermanPoiss(
        accept + k, &llk, _U.aP(), _I.aP(), _eta.aP() + start, _etaProp.aP(), mu + start,
        muProp, _work.aP(), offset + start, _Theta.aP() + p * k, _ThetaProp.aP(), y + start,
        log_y_factor + start, _X.aP() + p * start, _ni.aP()[k], p, priorMean,
        _REWMean.aP(), priorInvVar, _REInvVarL.aP(), diagPrior, _ThetaWork.aP(), caller);
    *ll += llk;
  }
}

void RandomPoiss::usePool(ThreadPool* pool) {
  _pool = pool;
  if (!clusterSteps::phased(_n, pool) || _nTheta <= 0) return;
  _steps = clusterSteps::Store(*pool, _nTheta, _N, _ni.aP(), _nTheta * (_nTheta + 1) / 2);
  _steps.etaProp = MatrixRect<double>(1, _n);
}

void RandomPoiss::updatePhased(int* accept, double* ll, double* mu, double* muProp,
                               const double* offset, const int* y, const double* log_y_factor,
                               const mcmc_Random::GsplineREPrior* gs, const double* priorMean,
                               const double* priorInvVar, const char* caller) {
  clusterSteps::Store& st = _steps;
  const int d = _nTheta;
  const bool diagPrior = gs != nullptr;
  auto eval = [&](int k, clusterSteps::Slot& sl) {
    const double* pm = priorMean;
    const double* pw = _REWMean.aP();
    if (gs) {
      gs->clusterPrior(sl.ThetaBar.aP(), sl.REWMean.aP(), _REMean.aP(), k, d);
      pm = sl.ThetaBar.aP();
      pw = sl.REWMean.aP();
    }
    const long long s = st.start[k];
    return mcmc_common::evaluate_reg_gamermanPoiss(
        &st.llCur[k], sl.U.aP(), sl.I.aP(), _eta.aP() + s, st.etaProp.aP() + s, mu + s,
        muProp + s, sl.work.aP(), offset + s, _Theta.aP() + d * k, st.ThetaProp.aP() + d * k,
        y + s, log_y_factor + s, _X.aP() + d * s, _ni.aP()[k], d, pm, pw, priorInvVar,
        _REInvVarL.aP(), diagPrior, sl.ThetaWork.aP(), st.z.aP() + d * k, nullptr);
  };
  auto commit = [&](int k) {
    const long long s = st.start[k];
    const int nk = _ni.aP()[k];
    std::copy(st.etaProp.aP() + s, st.etaProp.aP() + s + nk, _eta.aP() + s);
    std::copy(muProp + s, muProp + s + nk, mu + s);
    std::copy(st.ThetaProp.aP() + d * k, st.ThetaProp.aP() + d * (k + 1), _Theta.aP() + d * k);
  };
  auto fail = [&](int k, int status) {
    mcmc_common::failStepPoiss(caller, status, st.llCur[k], _Theta.aP() + d * k, d);
  };
  clusterSteps::run(*_pool, st, _N, d, accept, ll, mcmc_common::drawProposalPoiss, eval, fail,
                    commit);
  // As the plain loop leaves them: the prior of the last cluster.
  if (gs && _N > 0) gs->clusterPrior(_ThetaBar.aP(), _REWMean.aP(), _REMean.aP(), _N - 1, d);
}

void RandomPoiss::print(const int& nobs) const {
  const int shown = nobs < 0 ? _N : std::min(nobs, _N);
  Host::print("\nObject of class RandomPoiss:\n");
  Host::print("==============================\n");
  Host::print("p=%d,  nTheta=%d\n", _p, _nTheta);
  modelPrint::randomEffects(*this, shown);
  const MatrixRect<double>* none = nullptr;
  modelPrint::predictorsAndDesign(shown, _eta, none, none, none, _X);
}
