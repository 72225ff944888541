// The part the random-effects objects of both models share (RandomCL,
// RandomPoiss): the cluster sizes, the random effects b_k with the normal
// distribution they follow (mean and inverse variance with its Cholesky factor
// and inverse, the priors of the two) and the work areas of their updates.
// Members are values that copy and move themselves.
#ifndef MORVEX_MODEL_NORMALRE_H
#define MORVEX_MODEL_NORMALRE_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

class NormalRE {
 public:
  // Distribution of the random effects (_REdist).
  enum { None = 0, Normal = 1, Gspline = 2 };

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

  MatrixRect<double> _work2;  // 1 x 2 nTheta^2, scratch of the inverse-variance updates
  MatrixRect<double> _work3;  // 1 x 4 nTheta, scratch of the G-spline variance updates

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
  // _ni, _maxni and _n from the N cluster sizes ni (none when N <= 0); a size
  // below 1 reports badSizes.
  void setClusters(const int& N, const int* ni, const char* badSizes);

  // The moments and priors of the normal distribution, for _nTheta > 0.
  // REMeanInvVar: nTheta means, then the packed inverse variance.
  // mean_ivarPrior: mean code 0 fixed, 1 normal (REMeanPrior: nTheta means,
  // then nTheta inverse variances); inverse-variance code 0 fixed, 1 Wishart
  // (REInvVarPrior: degrees of freedom, then the packed inverse scale), 2
  // uniform standard deviations (nTheta upper limits, stored as 1/S^2), 3 gamma
  // (nTheta shapes, then nTheta rates). A supplied inverse variance that is not
  // of full rank is warned about as "WARNING: <className>: ..." and kept; an
  // unknown code reports badPrior.
  void buildMoments(const double* REMeanInvVar, const int* mean_ivarPrior,
                    const double* REMeanPrior, const double* REInvVarPrior,
                    const char* className, const char* badPrior);

  // The starting random effects theta (nTheta x N, after buildMoments and for
  // N > 0) with their row means, and the sum of (b_k - _REMean)(b_k - _REMean)'
  // in _I: a starting value only, every later use overwrites _I.
  void startEffects(const double* theta);

 private:
  void updateMean();
  void updateInvVar();
};

#endif
