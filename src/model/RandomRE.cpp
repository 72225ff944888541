/*
 * Builds the random effects of a mixed model and updates them cluster by cluster, for whichever
 * design class it is instantiated with. Both public updates reduce to updateClusters, which
 * differs between them just in the prior it hands on: a common normal or the G-spline component of
 * each cluster. From there a plain loop steps the clusters in turn, or updatePhased evaluates them
 * on a thread pool. The pool route depends on usePool having built the step store after
 * construction.
 */
#include "model/RandomRE.h"

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "gspline/GsplineRE.h"
#include "model/RandomCL.h"
#include "model/RandomPoiss.h"
#include "model/mcmc_RandomGspline.h"
#include "model/modelPrint.h"

// The order matters: cluster sizes and layout fix _n and _nTheta, the moments need _nTheta, and
// the predictors need the starting effects and the design arrays.
template <class Design>
RandomRE<Design>::RandomRE(const Layout& layout, const NormalRE::Start& start,
                           const NormalRE::Prior& prior) {
  const char* name = Design::kName;
  this->setClusters(start.N, start.ni, name);
  this->setLayout(layout);
  if (start.dist < 0 || start.dist > 2)
    errorRf(1, "Error in %s: %s::%s(...), incorrect REdist argument", name, name, name);
  this->_REdist = start.dist;

  // Without effects the predictor array is still allocated when there are clusters, but the
  // moments, effects and design are not built.
  if (this->_nTheta <= 0) {
    if (start.N > 0) this->_eta = MatrixRect<double>(this->etaRows(), this->_n);
    return;
  }
  this->buildMoments(start.meanInvVar, prior, name);
  if (start.N <= 0) return;
  this->startEffects(start.theta);
  this->buildDesign(layout);
  formEta();
}

template <class Design>
void RandomRE<Design>::formEta() {
  // Each cluster writes only its own predictors: on the pool for large data
  // (after a move that changed every b_k, a serial pass would be most of it).
  if (clusterSteps::phased(this->_n, this->_pool) && !this->_steps.start.empty()) {
    clusterSteps::forClusters(*this->_pool, this->_steps, this->_N, [&](int k, clusterSteps::Slot&) {
      this->formClusterEta(k, this->_steps.start[k]);
    });
    return;
  }
  // s is the running start of each cluster: sizes 3, 2, 4 give 0, 3, 5. The size is added before k
  // advances, so it is that of the cluster just done.
  long long s = 0;
  for (int k = 0; k < this->_N; s += this->_ni.aP()[k], k++) this->formClusterEta(k, s);
}

template <class Design>
void RandomRE<Design>::updateRE1(int* accept, double* ll, const Obs& obs) {
  // No random effects: nothing to update, and the per-cluster slices the step
  // would read do not exist.
  if (this->_nTheta <= 0) return;
  updateClusters(accept, ll, obs, nullptr, Design::kUpdateRE1);
}

// Dereferences alloc when there are effects, so it may be null only if _nTheta is 0. The dimension
// check comes before the prior object is built from the G-spline.
template <class Design>
void RandomRE<Design>::updateRE2(int* accept, double* ll, const Obs& obs, const GsplineRE& gspline,
                                 const MatrixRect<int>* alloc) {
  if (this->_nTheta == 0) return;
  mcmc_Random::requireGsplineDimension(gspline, this->_nTheta, Design::kGsplineCaller);
  const mcmc_Random::GsplineREPrior gs(gspline, *alloc);
  updateClusters(accept, ll, obs, &gs, Design::kUpdateRE2);
}

template <class Design>
void RandomRE<Design>::updateClusters(int* accept, double* ll, const Obs& obs,
                                      const mcmc_Random::GsplineREPrior* gs, const char* caller) {
  // Normal: one prior N(_REMean, _REInvVar^{-1}) for all; G-spline: the
  // prior of each cluster's component, a diagonal precision.
  const ClusterPrior prior{gs ? this->_ThetaBar.aP() : this->_REMean.aP(), this->_REWMean.aP(),
                           gs ? gs->invsigma2Scaled : this->_REInvVar.aP(), gs != nullptr};
  // The weighted mean is the product of _REInvVar and _REMean, recomputed on each call so that it
  // follows changes in either.
  if (!gs) Ab2(this->_REWMean.aP(), &this->_REInvVar, this->_REMean.aP());
  if (clusterSteps::phased(this->_n, this->_pool)) {
    updatePhased(accept, ll, obs, gs, prior, caller);
    return;
  }
  *ll = 0.0;
  long long s = 0;
  for (int k = 0; k < this->_N; s += this->_ni.aP()[k], k++) {
    if (gs)
      gs->clusterPrior(this->_ThetaBar.aP(), this->_REWMean.aP(), this->_REMean.aP(), k,
                       this->_nTheta);
    double llk = 0.0;
    this->stepCluster(accept + k, &llk, k, s, obs, prior, caller);
    *ll += llk;
  }
}

template <class Design>
void RandomRE<Design>::updatePhased(int* accept, double* ll, const Obs& obs,
                                    const mcmc_Random::GsplineREPrior* gs,
                                    const ClusterPrior& prior, const char* caller) {
  clusterSteps::Store& st = this->_steps;
  const int d = this->_nTheta;
  double* Theta = this->_Theta.aP();
  auto eval = [&](int k, clusterSteps::Slot& sl) {
    // Each evaluation gets its own copy, with the G-spline means redirected to the slot; writing
    // to the shared _ThetaBar and _REWMean would let concurrent clusters overwrite each other's
    // prior.
    ClusterPrior pr = prior;
    if (gs) {
      gs->clusterPrior(sl.ThetaBar.aP(), sl.REWMean.aP(), this->_REMean.aP(), k, d);
      pr.mean = sl.ThetaBar.aP();
      pr.wMean = sl.REWMean.aP();
    }
    return this->evaluateCluster(k, st.start[k], obs, sl, pr);
  };
  // Moves predictors and b_k together so that they keep agreeing; with d = 2, cluster 3 takes
  // elements 6 and 7 of Theta.
  auto commit = [&](int k) {
    this->commitCluster(st.start[k], this->_ni.aP()[k], obs);
    std::copy(st.ThetaProp.aP() + d * k, st.ThetaProp.aP() + d * (k + 1), Theta + d * k);
  };
  auto fail = [&](int k, int status) { this->failCluster(k, caller, status); };
  clusterSteps::run(*this->_pool, st, this->_N, d, accept, ll, Design::drawProposal, eval, fail,
                    commit);
  // As the plain loop leaves them: the prior of the last cluster.
  if (gs && this->_N > 0)
    gs->clusterPrior(this->_ThetaBar.aP(), this->_REWMean.aP(), this->_REMean.aP(), this->_N - 1,
                     d);
}

// Call it after construction, since it reads the cluster sizes and the length of _work. The pool
// is recorded even when the data do not qualify for the phased route, and the updates repeat that
// test themselves.
template <class Design>
void RandomRE<Design>::usePool(ThreadPool* pool) {
  this->_pool = pool;
  if (!clusterSteps::phased(this->_n, pool) || this->_nTheta <= 0) return;
  this->_steps =
      clusterSteps::Store(*pool, this->_nTheta, this->_N, this->_ni.aP(), this->_work.length());
  this->buildProposals();
}

template <class Design>
void RandomRE<Design>::print(const int& nobs) const {
  const int shown = nobs < 0 ? this->_N : std::min(nobs, this->_N);
  Host::print("%s", Design::kTitle);
  this->printSizes();
  modelPrint::randomEffects(*this, shown);
  this->printPredictors(shown);
}

// The headers declare these instantiations extern, so the member definitions above are compiled
// here; a further design needs its own line.
template class RandomRE<DesignCL>;
template class RandomRE<DesignPoiss>;
