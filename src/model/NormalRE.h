// The part the random-effects objects of both models share (RandomRE over
// the design of RandomCL or RandomPoiss): the cluster sizes, the random
// effects b_k with the normal distribution they follow (mean and inverse
// variance with its Cholesky factor and inverse, the priors of the two), the
// work areas of their updates and the sum of a likelihood over clusters.
// Members are values that copy and move themselves.
#ifndef MORVEX_MODEL_NORMALRE_H
#define MORVEX_MODEL_NORMALRE_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/clusterSteps.h"

class NormalRE {
 public:
  // Distribution of the random effects (_REdist).
  enum { None = 0, Normal = 1, Gspline = 2 };

  // The clusters and the starting values: N clusters of sizes ni, theta
  // nTheta x N, meanInvVar the nTheta means and the packed inverse variance,
  // dist None, Normal or Gspline.
  struct Start {
    int N = 0;
    const int* ni = nullptr;
    const double* theta = nullptr;
    const double* meanInvVar = nullptr;
    int dist = None;
  };

  // The priors by name. meanCode 0 fixed mean, 1 independent normal priors
  // (mean: nTheta means, then nTheta inverse variances). invVarCode 0 fixed,
  // 1 Wishart (invVar: degrees of freedom, then the packed inverse scale), 2
  // uniform standard deviations (nTheta upper limits), 3 gamma inverse
  // variances (nTheta shapes, then nTheta rates).
  struct Prior {
    int meanCode = 0, invVarCode = 0;
    const double* mean = nullptr;
    const double* invVar = nullptr;
  };

  int _nTheta = 0;      // length of one cluster's random effect
  int _N = 0;           // clusters
  MatrixRect<int> _ni;  // 1 x N, observations per cluster
  int _maxni = 0;       // largest ni (0 without clusters)
  int _n = 0;           // observations, the sum of ni
  int _REdist = None;   // None, Normal or Gspline

  MatrixRect<double> _Theta;    // nTheta x N, column k = b_k
  MatrixRect<double> _REMean;   // 1 x nTheta
  MatrixLT<double> _REInvVar;   // inverse variance of b_k
  MatrixLT<double> _REInvVarL;  // its Cholesky factor

  // Mean prior: 0 fixed mean, 1 independent normal priors.
  int _prior_for_REMean = 0;
  MatrixRect<double> _REMeanPriorMean;    // 1 x nTheta
  MatrixRect<double> _REMeanPriorInvVar;  // 1 x nTheta
  MatrixRect<double> _REMeanPriorWMean;   // element-wise product of the two above

  // Inverse-variance prior: 0 fixed, 1 Wishart, 2 uniform standard deviations,
  // 3 gamma inverse variances.
  int _prior_for_REInvVar = 0;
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

  MatrixRect<double> _work;   // scratch of the design's likelihood and step
  MatrixRect<double> _work2;  // 1 x 2 nTheta^2, scratch of the inverse-variance updates
  MatrixRect<double> _work3;  // 1 x 4 nTheta, scratch of the G-spline variance updates

  ThreadPool* _pool = nullptr;  // the phased steps and sums (clusterSteps), large data only
  clusterSteps::Store _steps;

  // _REVar from a fresh decomposition of _REInvVar; returns the signed rank
  // (below nTheta: _REVar holds a copy of _REInvVar, not an inverse).
  int invert_REInvVar();
  // _REVar from the current factor _REInvVarL.
  void invert_REInvVarFromL();

  // The Gibbs steps of the mean (only under hierarchical centring, before the
  // effects) and of the inverse variance (after them), around updateEffects(),
  // the model's own update of the b_k.
  template <class UpdateEffects>
  void sweep(const int& hierCenter, UpdateEffects&& updateEffects) {
    if (hierCenter) updateMean();
    updateEffects();
    updateInvVar();
  }

 protected:
  // _N, _ni, _maxni and _n from the N cluster sizes ni (none when N <= 0); a
  // size below 1 is reported in className's words.
  void setClusters(const int& N, const int* ni, const char* className);

  // The moments (meanInvVar: nTheta means, then the packed inverse variance)
  // and priors of the normal distribution, for _nTheta > 0; uniform limits
  // are stored as 1/S^2. A supplied inverse variance that is not of full rank
  // is warned about as "WARNING: <className>: ..." and kept; an unknown code
  // is reported in className's words.
  void buildMoments(const double* meanInvVar, const Prior& prior, const char* className);

  // *ll = the sum over clusters k of term(k, s, U, I, work, &zero), s the
  // cluster's first observation, with the scratch U, I, work of the thread
  // (phased sums, order 0 on large data) or of the object; *anyZero (when
  // given) says whether any term set its zero flag.
  template <class Term>
  void sumClusters(double* ll, int* anyZero, const int& order, Term&& term) {
    if (order == 0 && clusterSteps::phased(_n, _pool)) {
      clusterSteps::sum(
          *_pool, _steps, _N, ll, anyZero, [&](int k, clusterSteps::Slot& sl, int* zero) {
            return term(k, static_cast<long long>(_steps.start[k]), sl.U, sl.I, sl.work.aP(), zero);
          });
      return;
    }
    *ll = 0.0;
    if (anyZero) *anyZero = 0;
    long long s = 0;
    for (int k = 0; k < _N; s += _ni.aP()[k], k++) {
      int zero = 0;
      *ll += term(k, s, _U, _I, _work.aP(), &zero);
      if (anyZero && zero) *anyZero = 1;
    }
  }

  // The starting random effects theta (nTheta x N, after buildMoments and for
  // N > 0) with their row means, and the sum of (b_k - _REMean)(b_k - _REMean)'
  // in _I: a starting value only, every later use overwrites _I.
  void startEffects(const double* theta);

 private:
  void updateMean();
  void updateInvVar();
};

#endif
