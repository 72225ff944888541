// Random-effects part of the Poisson log-linear mixed model. Observations are
// ordered cluster by cluster (ni[k] observations in cluster k); cluster k has a
// vector b_k of nTheta = p components that enters its own observations' linear
// predictors as b_k' x_i, with the fixed-effects linear predictor plus the data
// offset as offset. The object holds the random effects, the moments and
// hyperpriors of their normal distribution, the random-effect design and the
// current linear predictors.
//
// The fields are public on purpose: the stateless updates (mcmc_common,
// mcmc_Random) and the driver receive them one by one. Every member is a value
// that copies and moves itself. After construction and every update, _eta
// agrees with _Theta.
#ifndef MORVEX_MODEL_RANDOMPOISS_H
#define MORVEX_MODEL_RANDOMPOISS_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/NormalRE.h"
#include "model/clusterSteps.h"

class GsplineRE;
namespace mcmc_Random {
struct GsplineREPrior;
}

class RandomPoiss : public NormalRE {
 public:
  int _p = 0;  // rows of _X; _nTheta = p

  MatrixRect<double> _eta;      // 1 x n, b_k' x_i
  MatrixRect<double> _etaProp;  // 1 x maxni, proposal of the cluster in hand

  MatrixRect<double> _X;  // p x n

  MatrixRect<double> _work;   // 1 x p(p+1)/2 (1 x 1 when p = 0), scratch of the update

  ThreadPool* _pool = nullptr;  // the phased steps and sums (clusterSteps), large data only
  clusterSteps::Store _steps;

  RandomPoiss();
  // theta: nTheta x N; REMeanInvVar: nTheta means, then the packed inverse
  // variance; mean_ivarPrior: the two prior codes; REMeanPrior (mean code 1):
  // nTheta means, nTheta inverse variances; REInvVarPrior: code 1 degrees of
  // freedom and the packed inverse scale, code 2 nTheta upper limits, code 3
  // nTheta shapes and nTheta rates; X p x n.
  RandomPoiss(const int& p, const int& N, const int* ni, const double* theta,
              const double* REMeanInvVar, const int& REdist, const int* mean_ivarPrior,
              const double* REMeanPrior, const double* REInvVarPrior, const double* X);

  // Sum over clusters of Ll_poisson::ll_poisson at b_k on the cluster's slices
  // (n values each of mu, offset, y, log_y_factor). Every cluster is evaluated,
  // also after one gave minus infinity; _U and _I keep the last cluster's values.
  void ll_poisson(double* ll, double* mu, const double* offset, const int* y,
                  const double* log_y_factor, const int& order);

  // One Metropolis-Hastings step for every b_k under N(_REMean, _REInvVar^{-1});
  // accept receives N flags, *ll the sum of the clusters' log-likelihoods at the
  // new values. mu holds n values, muProp room for maxni; offset (n values) is
  // the fixed-effects linear predictor plus the data offset.
  void updateRE1(int* accept, double* ll, double* mu, double* muProp, const double* offset,
                 const int* y, const double* log_y_factor);

  // The same step under G-spline random effects: given its allocation, b_k has
  // the prior N(_REMean + scaled knot, diag(invsigma2Scaled)^{-1}) of the
  // G-spline's current scaling (left in _ThetaBar and _REWMean for the last
  // cluster). Needs nTheta = the G-spline's dimension; nTheta = 0 returns.
  void updateRE2(int* accept, double* ll, double* mu, double* muProp, const GsplineRE& gspline,
                 const double* offset, const int* y, const double* log_y_factor,
                 const MatrixRect<int>* alloc);

  // The cluster steps and the order-0 sums over clusters on pool's threads
  // where the data span several blocks (clusterSteps::phased); the pool
  // outlives this object's updates. Call after construction.
  void usePool(ThreadPool* pool);

  // nobs < 0: all clusters.
  void print(const int& nobs) const;

 private:
  void updatePhased(int* accept, double* ll, double* mu, double* muProp, const double* offset,
                    const int* y, const double* log_y_factor,
                    const mcmc_Random::GsplineREPrior* gs, const double* priorMean,
                    const double* priorInvVar, const char* caller);
  // The steps of all clusters; gs null: the normal prior.
  void updateClusters(int* accept, double* ll, double* mu, double* muProp, const double* offset,
                      const int* y, const double* log_y_factor,
                      const mcmc_Random::GsplineREPrior* gs, const char* caller);
};

#endif
