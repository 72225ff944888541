/*
 * Supplies the cumulative logit design that RandomRE drives cluster by cluster: sizes, predictor
 * arrays, likelihood and proposal steps. Data of all clusters lie end to end, and s, the index of
 * a cluster's first observation, is scaled by the row count to find its slice of each array. A
 * serial step (stepCluster) handles one cluster at a time in short proposal buffers. The phased
 * route evaluates into full-length buffers through evaluateCluster, and commitCluster later copies
 * the accepted slices into the current state.
 */
#include "model/RandomCL.h"

#include <algorithm>

#include "core/hostGuard.h"
#include "core/returnR.h"
#include "model/ll_cumlogit.h"
#include "model/modelPrint.h"
#include "model/util_cumlogit.h"

namespace {
const int columnMajor = 0;
}  // namespace

void DesignCL::setLayout(const Layout& L) {
  _p = L.p;
  _q = L.q;
  if (L.C < 1) errorR("Error in RandomCL: RandomCL::RandomCL(...), C < 1");
  _C = L.C;
  // The common part is stored once and the q-part once per logit: p = 2, q = 3, C = 2 gives 2 + 3
  // * 2 = 8 components.
  _nTheta = L.p + L.q * L.C;
  _work = MatrixRect<double>(1, 5 * L.C);
}

// Needs _n and _maxni from the cluster sizes and _p, _q and _C from setLayout, so both must come
// first. The proposal arrays here hold just the largest cluster.
void DesignCL::buildDesign(const Layout& L) {
  _X = MatrixRect<double>(_p, _n, L.X, columnMajor);
  _V = MatrixRect<double>(_q, _n, L.V, columnMajor);
  _etaX = MatrixRect<double>(1, _n);
  _etaXProp = MatrixRect<double>(1, _maxni);
  _etaV = MatrixRect<double>(_C, _n);
  _etaVProp = MatrixRect<double>(_C, _maxni);
  _eta = MatrixRect<double>(_C, _n);
  _etaProp = MatrixRect<double>(_C, _maxni);
}

void DesignCL::formClusterEta(int k, long long s) {
  util_cumlogit::etas_cumlogit2(_etaX.aP() + s, _etaV.aP() + _C * s, _eta.aP() + _C * s,
                                _Theta.aP() + _nTheta * k, _X.aP() + _p * s, _V.aP() + _q * s,
                                _ni.aP()[k], _C, _p, _q);
}

// Clusters evaluated side by side must not share a proposal buffer, so these span all n
// observations and each cluster writes at its own s.
void DesignCL::buildProposals() {
  _steps.etaXProp = MatrixRect<double>(1, _n);
  _steps.etaVProp = MatrixRect<double>(_C, _n);
  _steps.etaProp = MatrixRect<double>(_C, _n);
}

void DesignCL::ll_cumlogit2(double* ll, double* prob, int* anyZero, const double* offset,
                            const int* y, const int& updateEta, const int& order,
                            ll_cumlogit_fn fn) {
  const int C = _C, C1 = _C + 1;
  sumClusters(
      ll, anyZero, order,
      [&](int k, long long s, MatrixRect<double>& U, MatrixLT<double>& I, double* work, int* zero) {
        // fn works on one cluster's slices; prob has C + 1 cells per observation, so with C = 2 a
        // cluster at s = 5 starts at element 15 of prob but 10 of _eta.
        double llk = 0.0;
        fn(&llk, &U, &I, _etaX.aP() + s, _etaV.aP() + C * s, _eta.aP() + C * s, prob + C1 * s, work,
           zero, offset + C * s, _Theta.aP() + _nTheta * k, y + s, _X.aP() + _p * s,
           _V.aP() + _q * s, _ni.aP()[k], C, _p, _q, updateEta, order);
        return llk;
      });
}

void DesignCL::stepCluster(int* accept, double* llk, int k, long long s, const Obs& o,
                           const ClusterPrior& pr, const char* caller) {
  const int C = _C, C1 = _C + 1;
  // The proposal arrays are passed without the shift by s: they belong to the cluster in hand and
  // are overwritten by the next one.
  mcmc_common::update_reg_gamermanCL(
      accept, llk, &_U, &_I, _etaX.aP() + s, _etaXProp.aP(), _etaV.aP() + C * s, _etaVProp.aP(),
      _eta.aP() + C * s, _etaProp.aP(), o.prob->aP() + C1 * s, o.probProp->aP(), _work.aP(),
      o.offset->aP() + C * s, _Theta.aP() + _nTheta * k, _ThetaProp.aP(), o.y->aP() + s,
      _X.aP() + _p * s, _V.aP() + _q * s, _ni.aP()[k], C, _p, _q, pr.mean, pr.wMean, pr.invVar,
      &_REInvVarL, pr.diag, &_ThetaWork, ll_cumlogitFS2, ll_cumlogitNR2, caller);
}

// Scratch comes from the slot, and the proposals go to the cluster's own slices, so the current
// predictors and b_k can stay in place until the commit. probProp is indexed by s here and
// therefore needs room for all n observations.
mcmc_common::StepOutcome DesignCL::evaluateCluster(int k, long long s, const Obs& o,
                                                   clusterSteps::Slot& sl, const ClusterPrior& pr) {
  clusterSteps::Store& st = _steps;
  const int C = _C, C1 = _C + 1, d = _nTheta;
  return mcmc_common::evaluate_reg_gamermanCL(
      &st.llCur[k], &sl.U, &sl.I, _etaX.aP() + s, st.etaXProp.aP() + s, _etaV.aP() + C * s,
      st.etaVProp.aP() + C * s, _eta.aP() + C * s, st.etaProp.aP() + C * s, o.prob->aP() + C1 * s,
      o.probProp->aP() + C1 * s, sl.work.aP(), o.offset->aP() + C * s, _Theta.aP() + d * k,
      st.ThetaProp.aP() + d * k, o.y->aP() + s, _X.aP() + _p * s, _V.aP() + _q * s, _ni.aP()[k], C,
      _p, _q, pr.mean, pr.wMean, pr.invVar, &_REInvVarL, pr.diag, &sl.ThetaWork, ll_cumlogitFS2,
      ll_cumlogitNR2, st.z.aP() + d * k, nullptr);
}

void DesignCL::commitCluster(long long s, int nk, const Obs& o) {
  const clusterSteps::Store& st = _steps;
  // Copies the same index range in both arrays: rows = 2, s = 5, nk = 3 moves elements 10 to 15.
  // RandomRE copies b_k itself.
  auto copy = [&](double* to, const double* from, int rows) {
    std::copy(from + rows * s, from + rows * s + rows * nk, to + rows * s);
  };
  copy(_etaX.aP(), st.etaXProp.aP(), 1);
  copy(o.prob->aP(), o.probProp->aP(), _C + 1);
  copy(_etaV.aP(), st.etaVProp.aP(), _C);
  copy(_eta.aP(), st.etaProp.aP(), _C);
}

void DesignCL::failCluster(int, const char* caller, int status) const {
  mcmc_common::failStepCL(caller, status);
}

void DesignCL::printSizes() const {
  Host::print("q=%d,  C=%d,  p=%d,  nTheta=%d\n", _q, _C, _p, _nTheta);
}

void DesignCL::printPredictors(int shown) const {
  modelPrint::predictorsAndDesign(shown, _eta, &_etaV, &_etaX, &_V, _X);
}
