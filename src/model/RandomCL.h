// Random-effects part of the cumulative logit mixed model. Observations are
// ordered cluster by cluster (ni[k] observations in cluster k); cluster k has a
// vector b_k of nTheta = p + q C components in the coefficient layout of
// util_cumlogit.h, which enters its own observations' linear predictors as
//   eta_c(i) = (logit-c part of b_k)' v_i + (common part of b_k)' x_i,
// with the fixed-effects linear predictor as offset. The object holds the
// random effects, the moments and hyperpriors of their normal distribution,
// the random-effect design with its per-observation outer products and the
// current linear predictors.
//
// The fields are public on purpose: the stateless updates (mcmc_common,
// mcmc_Random) and the drivers receive them one by one. Every member is a
// value that copies and moves itself. After construction and every update,
// _etaX, _etaV and _eta agree with _Theta.
#ifndef MORVEX_MODEL_RANDOMCL_H
#define MORVEX_MODEL_RANDOMCL_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/NormalRE.h"
#include "model/clusterSteps.h"
#include "model/ll_function.h"

class GsplineRE;
namespace mcmc_Random {
struct GsplineREPrior;
}

class RandomCL : public NormalRE {
 public:
  int _p = 0;  // rows of _X
  int _q = 0;  // rows of _V
  int _C = 1;  // logits; _nTheta = p + q C

  MatrixRect<double> _etaX;      // 1 x n
  MatrixRect<double> _etaV;      // C x n
  MatrixRect<double> _eta;       // C x n, _etaV + _etaX
  MatrixRect<double> _etaXProp;  // 1 x maxni, proposal of the cluster in hand
  MatrixRect<double> _etaVProp;  // C x maxni
  MatrixRect<double> _etaProp;   // C x maxni

  MatrixRect<double> _X;  // p x n
  MatrixRect<double> _V;  // q x n

  MatrixRect<double> _work;  // 1 x 5C, scratch of the log-likelihood functions

  ThreadPool* _pool = nullptr;  // the phased steps and sums (clusterSteps), large data only
  clusterSteps::Store _steps;

  RandomCL();
  // theta: nTheta x N; REMeanInvVar: nTheta means, then the packed inverse
  // variance; mean_ivarPrior: the two prior codes; REMeanPrior (mean code 1):
  // nTheta means, nTheta inverse variances; REInvVarPrior: code 1 degrees of
  // freedom and the packed inverse scale, code 2 nTheta upper limits, code 3
  // nTheta shapes and nTheta rates; X p x n, V q x n.
  RandomCL(const int& p, const int& q, const int& N, const int* ni, const int& C,
           const double* theta, const double* REMeanInvVar, const int& REdist,
           const int* mean_ivarPrior, const double* REMeanPrior, const double* REInvVarPrior,
           const double* X, const double* V);

  // Sum over clusters of fn at b_k on the cluster's slices; offset is C x n,
  // prob (C+1) x n. A cluster at minus infinity makes the sum minus infinity;
  // _U and _I keep the last cluster's values. Needs nTheta > 0.
  void ll_cumlogit2(double* ll, double* prob, int* anyZero, const double* offset, const int* y,
                    const int& updateEta, const int& order,
                    ll_cumlogit_fn fn);

  // One Metropolis-Hastings step for every b_k under N(_REMean, _REInvVar^{-1});
  // accept receives N flags, *ll the log-likelihood at the new values. prob is
  // (C+1) x n and holds the cells of the current state, probProp has room for
  // maxni observations, offset is C x n.
  void updateRE1(int* accept, double* ll, MatrixRect<double>* prob, MatrixRect<double>* probProp,
                 const MatrixRect<double>* offset, const MatrixRect<int>* y);

  // The same step under G-spline random effects: given its allocation, b_k has
  // the prior N(_REMean + scaled knot, diag(invsigma2Scaled)^{-1}) of the
  // G-spline's current scaling (left in _ThetaBar and _REWMean for the last
  // cluster). Needs nTheta = the G-spline's dimension; nTheta = 0 returns.
  void updateRE2(int* accept, double* ll, MatrixRect<double>* prob, MatrixRect<double>* probProp,
                 const GsplineRE& gspline, const MatrixRect<double>* offset,
                 const MatrixRect<int>* y, const MatrixRect<int>* alloc);

  // The cluster steps and the order-0 sums over clusters on pool's threads
  // where the data span several blocks (clusterSteps::phased); the pool
  // outlives this object's updates. Call after construction.
  void usePool(ThreadPool* pool);

  // nobs < 0: all clusters.
  void print(const int& nobs) const;
 private:
  void updatePhased(int* accept, double* ll, MatrixRect<double>* prob,
                    MatrixRect<double>* probProp, const MatrixRect<double>* offset,
                    const MatrixRect<int>* y, const mcmc_Random::GsplineREPrior* gs,
                    const double* priorMean, const double* priorInvVar, const char* caller);
  // The steps of all clusters; gs null: the normal prior.
  void updateClusters(int* accept, double* ll, MatrixRect<double>* prob,
                      MatrixRect<double>* probProp, const MatrixRect<double>* offset,
                      const MatrixRect<int>* y, const mcmc_Random::GsplineREPrior* gs,
                      const char* caller);
};

#endif
