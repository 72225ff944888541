// The random effects of the clusters, written once over the design of a
// family: Design (DesignCL for the cumulative logit, DesignPoiss for the
// Poisson model) is a NormalRE with the linear-predictor layout, the design
// matrices and the family's likelihood sum. Here: construction from the
// caller's arrays, the updates under normal and G-spline random effects with
// their serial and phased (threaded) cluster loops, the thread pool and the
// printer. Observations are ordered cluster by cluster (ni[k] observations in
// cluster k, the first at s).
//
// What a design supplies, all called once per cluster or per object, so
// that the loops over observations stay inside the family's step functions:
//   Layout, Obs              the design's arrays; the per-call arrays of a step
//                            (current cells or means, room for the proposal's,
//                            offset, responses)
//   kName, kTitle            the class name in messages, the printer's title
//   kUpdateRE1, kUpdateRE2,  the routine names of the steps' messages
//   kGsplineCaller
//   setLayout(L)             sizes, _nTheta and the scratch _work
//   etaRows()                rows of _eta
//   buildDesign(L)           design matrices and predictor storage
//   formClusterEta(k, s)     cluster k's predictors from b_k
//   buildProposals()         the phased steps' proposal predictors (_steps)
//   stepCluster(...)         one whole step of cluster k, object scratch
//   evaluateCluster(...)     the step of cluster k up to its decision, from
//                            _steps.z, with a thread's scratch
//   commitCluster(s, nk, o)  the accepted predictors and cells or means
//   drawProposal(z, d)       the proposal normals of one cluster
//   failCluster(k, ...)      reports a failed step; never returns
//   printSizes(), printPredictors(shown)
//
// After construction and every update the predictors agree with _Theta.
#ifndef MORVEX_MODEL_RANDOMRE_H
#define MORVEX_MODEL_RANDOMRE_H

#include "core/MatrixRect.h"
#include "core/threadPool.h"
#include "model/NormalRE.h"
#include "model/clusterSteps.h"

class GsplineRE;
namespace mcmc_Random {
struct GsplineREPrior;
}

// The prior of one cluster's step: N(mean, P^{-1}) with wMean = P mean; diag:
// invVar holds nTheta diagonal precisions, otherwise the packed P (with its
// factor _REInvVarL).
struct ClusterPrior {
  const double* mean;
  const double* wMean;
  const double* invVar;
  bool diag;
};

template <class Design>
class RandomRE : public Design {
 public:
  using Layout = typename Design::Layout;
  using Obs = typename Design::Obs;

  RandomRE() {}
  RandomRE(const Layout& layout, const NormalRE::Start& start, const NormalRE::Prior& prior);

  // One Metropolis-Hastings step for every b_k under N(_REMean, _REInvVar^{-1});
  // accept receives N flags, *ll the log-likelihood at the new values.
  void updateRE1(int* accept, double* ll, const Obs& obs);

  // The same step under G-spline random effects: given its allocation, b_k has
  // the prior N(_REMean + scaled knot, diag(invsigma2Scaled)^{-1}) of the
  // G-spline's current scaling (left in _ThetaBar and _REWMean for the last
  // cluster). Needs nTheta = the G-spline's dimension; nTheta = 0 returns.
  void updateRE2(int* accept, double* ll, const Obs& obs, const GsplineRE& gspline,
                 const MatrixRect<int>* alloc);

  // The predictors formed afresh from _Theta.
  void formEta();

  // The cluster steps and the order-0 sums over clusters on pool's threads
  // where the data span several blocks (clusterSteps::phased); the pool
  // outlives this object's updates. Call after construction.
  void usePool(ThreadPool* pool);

  // nobs < 0: all clusters.
  void print(const int& nobs) const;

 private:
  // The steps of all clusters; gs null: the normal prior.
  void updateClusters(int* accept, double* ll, const Obs& obs,
                      const mcmc_Random::GsplineREPrior* gs, const char* caller);
  void updatePhased(int* accept, double* ll, const Obs& obs, const mcmc_Random::GsplineREPrior* gs,
                    const ClusterPrior& prior, const char* caller);
};

#endif
