// Random-effects part of the Poisson log-linear mixed model. Observations are
// ordered cluster by cluster (ni[k] observations in cluster k); cluster k has a
// vector b_k of nTheta = p components that enters its own observations' linear
// predictors as b_k' x_i, with the fixed-effects linear predictor plus the data
// offset as offset. The object holds the random effects, the moments and
// hyperpriors of their normal distribution, the random-effect design with its
// per-observation outer products and the current linear predictors.
//
// The fields are public on purpose: the stateless updates (mcmc_common,
// mcmc_Random) and the driver receive them one by one. After construction and
// every update, _eta agrees with _Theta.
#ifndef MORVEX_MODEL_RANDOMPOISS_H
#define MORVEX_MODEL_RANDOMPOISS_H

#include <memory>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

class Gspline2;
class BiGspline2;
namespace mcmc_Random {
struct GsplineREPrior;
}

class RandomPoiss {
 public:
  // Distribution of the random effects (_REdist).
  enum { None = 0, Normal = 1, Gspline = 2 };

  int _p;               // rows of _X
  int _nTheta;          // equal to p
  int _N;               // clusters
  MatrixRect<int> _ni;  // 1 x N, observations per cluster
  int _maxni;           // largest ni (0 without clusters)
  int _n;               // observations, the sum of ni
  int _REdist;          // None, Normal or Gspline

  MatrixRect<double> _Theta;    // nTheta x N, column k = b_k
  MatrixRect<double> _REMean;   // 1 x nTheta
  MatrixLT<double> _REInvVar;   // inverse variance of b_k
  MatrixLT<double> _REInvVarL;  // its Cholesky factor

  // Mean prior: 0 fixed mean, 1 independent normal priors.
  int _prior_for_REMean;
  MatrixRect<double> _REMeanPriorMean;    // 1 x nTheta
  MatrixRect<double> _REMeanPriorInvVar;  // 1 x nTheta
  MatrixRect<double> _REMeanPriorWMean;   // element-wise product of the two above

  // Inverse-variance prior: 0 fixed, 1 Wishart, 2 uniform standard deviations,
  // 3 gamma inverse variances.
  int _prior_for_REInvVar;
  // 0, 2: 1 x 1 zero; 1: 1 x 1 degrees of freedom; 3: 1 x nTheta gamma shapes.
  MatrixRect<double> _REInvVarPriorDF;
  // 1: the inverse scale matrix; 2: first nTheta stored elements 1/S_j^2 for the
  // upper limits S_j; 3: first nTheta stored elements the gamma rates; else 0.
  MatrixLT<double> _REInvVarPriorInvScale;

  MatrixRect<double> _ThetaCentred;  // nTheta x N, work: b_k - _REMean
  MatrixRect<double> _ThetaBar;      // 1 x nTheta, mean of the columns of _Theta
  MatrixRect<double> _REWMean;       // _REInvVar _REMean
  MatrixRect<double> _ThetaProp;     // 1 x nTheta, proposal of the cluster in hand
  MatrixRect<double> _ThetaWork;     // 1 x nTheta, lent to the updates
  MatrixRect<double> _U;             // score of the cluster in hand; work vector
  MatrixLT<double> _REVar;           // inverse of _REInvVar
  MatrixLT<double> _I;               // information of the cluster in hand; work matrix

  MatrixRect<double> _eta;      // 1 x n, b_k' x_i
  MatrixRect<double> _etaProp;  // 1 x maxni, proposal of the cluster in hand

  MatrixRect<double> _X;  // p x n
  // n objects x_i x_i' when nTheta > 0 and n > 0, otherwise null.
  std::unique_ptr<MatrixLT<double>[]> _XXt;

  MatrixRect<double> _work;   // 1 x p(p+1)/2 (1 x 1 when p = 0), scratch of the update
  MatrixRect<double> _work2;  // 1 x 2 nTheta^2, scratch of the inverse-variance updates
  MatrixRect<double> _work3;  // 1 x 4 nTheta, scratch of the G-spline variance updates

  RandomPoiss();
  // theta: nTheta x N; REMeanInvVar: nTheta means, then the packed inverse
  // variance; mean_ivarPrior: the two prior codes; REMeanPrior (mean code 1):
  // nTheta means, nTheta inverse variances; REInvVarPrior: code 1 degrees of
  // freedom and the packed inverse scale, code 2 nTheta upper limits, code 3
  // nTheta shapes and nTheta rates; X p x n.
  RandomPoiss(const int& p, const int& N, const int* ni, const double* theta,
              const double* REMeanInvVar, const int& REdist, const int* mean_ivarPrior,
              const double* REMeanPrior, const double* REInvVarPrior, const double* X);
  RandomPoiss(const RandomPoiss& R);
  RandomPoiss& operator=(const RandomPoiss& R);
  ~RandomPoiss();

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
  // cluster). updateRE2 needs nTheta = 1 (knot indices in -K..K),
  // updateRE2Bi nTheta = 2 (combined component indices); nTheta = 0 returns.
  void updateRE2(int* accept, double* ll, double* mu, double* muProp, const Gspline2* gspline,
                 const double* offset, const int* y, const double* log_y_factor,
                 const MatrixRect<int>* alloc);
  void updateRE2Bi(int* accept, double* ll, double* mu, double* muProp,
                   const BiGspline2* gspline, const double* offset, const int* y,
                   const double* log_y_factor, const MatrixRect<int>* alloc);

  // _REVar from a fresh decomposition of _REInvVar; returns the signed rank
  // (below nTheta: _REVar holds a copy of _REInvVar, not an inverse).
  int invert_REInvVar();
  // _REVar from the current factor _REInvVarL.
  void invert_REInvVarFromL();

  // nobs < 0: all clusters.
  void print(const int& nobs) const;

 private:
  void assignFrom(const RandomPoiss& R, const char* outOfMemory);
  // The steps of all clusters; gs null: the normal prior.
  void updateClusters(int* accept, double* ll, double* mu, double* muProp, const double* offset,
                      const int* y, const double* log_y_factor,
                      const mcmc_Random::GsplineREPrior* gs, const char* caller);
};

#endif
