/*
 * Supplies the Poisson design that RandomRE drives: one predictor and one mean per observation,
 * with each cluster occupying a consecutive run that starts at s. The serial path uses stepCluster
 * with buffers sized for the largest cluster. The phased path uses evaluateCluster on full-length
 * buffers, followed by commitCluster for accepted proposals. ll_poisson sums the cluster
 * likelihoods without proposing anything.
 */
#include "model/RandomPoiss.h"

#include <algorithm>

#include "core/hostGuard.h"
#include "model/designPoiss.h"
#include "model/ll_poisson.h"
#include "model/modelPrint.h"

void DesignPoiss::setLayout(const Layout& L) {
  _p = L.p;
  _nTheta = L.p;
  // Length of a packed p x p triangle, 10 for p = 4; p = 0 would give an empty area, so one
  // element is kept.
  const int lengthI = L.p * (L.p + 1) / 2;
  _work = MatrixRect<double>(1, lengthI > 0 ? lengthI : 1);
}

// Reads _p from setLayout and _n and _maxni from the cluster sizes, so it has to run after both
// are set.
void DesignPoiss::buildDesign(const Layout& L) {
  static const int columnMajor = 0;
  _X = MatrixRect<double>(_p, _n, L.X, columnMajor);
  _eta = MatrixRect<double>(1, _n);
  _etaProp = MatrixRect<double>(1, _maxni);
}

void DesignPoiss::formClusterEta(int k, long long s) {
  designPoiss::linearPredictor(_eta.aP() + s, _X.aP() + _p * s, _Theta.aP() + _nTheta * k,
                               _ni.aP()[k], _p);
}

// Replaces nothing in the serial path: _etaProp stays at the largest cluster's size, while this
// array gives each cluster separate room during parallel evaluation.
void DesignPoiss::buildProposals() { _steps.etaProp = MatrixRect<double>(1, _n); }

void DesignPoiss::ll_poisson(double* ll, double* mu, const double* offset, const int* y,
                             const double* log_y_factor, const int& order) {
  const int p = _p;
  // The null pointer stands in for the zero-cell flag that the cumulative logit version passes;
  // the lambda leaves that argument and the work area unused.
  sumClusters(ll, nullptr, order,
              [&](int k, long long s, MatrixRect<double>& U, MatrixLT<double>& I, double*, int*) {
                double llk = 0.0;
                Ll_poisson::ll_poisson(&llk, U.aP(), I.aP(), _eta.aP() + s, mu + s, offset + s,
                                       _Theta.aP() + _nTheta * k, y + s, log_y_factor + s,
                                       _X.aP() + p * s, _ni.aP()[k], p, order);
                return llk;
              });
}

void DesignPoiss::stepCluster(int* accept, double* llk, int k, long long s, const Obs& o,
                              const ClusterPrior& pr, const char* caller) {
  const int p = _p;
  // _etaProp and muProp start at 0 whatever the cluster, because a single proposal is in hand at a
  // time; the current-state arrays are shifted by s.
  mcmc_common::update_reg_gamermanPoiss(
      accept, llk, _U.aP(), _I.aP(), _eta.aP() + s, _etaProp.aP(), o.mu + s, o.muProp, _work.aP(),
      o.offset + s, _Theta.aP() + p * k, _ThetaProp.aP(), o.y + s, o.logYFactor + s,
      _X.aP() + p * s, _ni.aP()[k], p, pr.mean, pr.wMean, pr.invVar, _REInvVarL.aP(), pr.diag,
      _ThetaWork.aP(), caller);
}

// Writes into slices that belong to cluster k or to the slot, which lets clusters run side by
// side. The shift of muProp by s means it must hold n values here. The columns of _X are stepped
// by d, equal to _p because setLayout gives both the same value.
mcmc_common::StepOutcome DesignPoiss::evaluateCluster(int k, long long s, const Obs& o,
                                                      clusterSteps::Slot& sl,
                                                      const ClusterPrior& pr) {
  clusterSteps::Store& st = _steps;
  const int d = _nTheta;
  return mcmc_common::evaluate_reg_gamermanPoiss(
      &st.llCur[k], sl.U.aP(), sl.I.aP(), _eta.aP() + s, st.etaProp.aP() + s, o.mu + s,
      o.muProp + s, sl.work.aP(), o.offset + s, _Theta.aP() + d * k, st.ThetaProp.aP() + d * k,
      o.y + s, o.logYFactor + s, _X.aP() + d * s, _ni.aP()[k], d, pr.mean, pr.wMean, pr.invVar,
      _REInvVarL.aP(), pr.diag, sl.ThetaWork.aP(), st.z.aP() + d * k, nullptr);
}

// Brings in an accepted cluster's predictors and means; both have one value per observation, so s
// = 5 and nk = 3 copies elements 5 to 7. b_k is copied by the caller.
void DesignPoiss::commitCluster(long long s, int nk, const Obs& o) {
  std::copy(_steps.etaProp.aP() + s, _steps.etaProp.aP() + s + nk, _eta.aP() + s);
  std::copy(o.muProp + s, o.muProp + s + nk, o.mu + s);
}

// Passes on the cluster's stored log-likelihood and its current b_k, not the proposed one.
void DesignPoiss::failCluster(int k, const char* caller, int status) const {
  const int d = _nTheta;
  mcmc_common::failStepPoiss(caller, status, _steps.llCur[k], _Theta.aP() + d * k, d);
}

void DesignPoiss::printSizes() const { Host::print("p=%d,  nTheta=%d\n", _p, _nTheta); }

void DesignPoiss::printPredictors(int shown) const {
  const MatrixRect<double>* none = nullptr;
  modelPrint::predictorsAndDesign(shown, _eta, none, none, none, _X);
}
