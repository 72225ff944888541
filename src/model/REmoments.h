// Parts shared by the random-effects objects of both models (RandomCL,
// RandomPoiss): the cluster sizes, the normal random-effect distribution (the
// mean and inverse variance with its Cholesky factor and inverse, the priors of
// the two, the work areas of the hyperparameter updates of mcmc_Random), the
// starting random effects and the inverse of the inverse variance. The object type RE is any class with the public fields of
// RandomPoiss (and RandomCL). Messages are passed in whole, so each class keeps
// its own.
#ifndef MORVEX_MODEL_REMOMENTS_H
#define MORVEX_MODEL_REMOMENTS_H

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/hostGuard.h"
#include "core/returnR.h"

namespace REmoments {

// _ni, _maxni and _n from the N cluster sizes ni (none when N <= 0); a size
// below 1 reports badSizes.
template <class RE>
void clusters(RE& R, const int& N, const int* ni, const char* badSizes) {
  if (N <= 0) return;
  static const int columnMajor = 0;
  R._ni = MatrixRect<int>(1, N, ni, columnMajor);
  if (R._ni.anyNonNeg()) errorR(badSizes);
  R._maxni = R._ni.max();
  R._n = R._ni.sum();
}

// The off-diagonal elements of a packed matrix set to 0.
inline void keepDiagonal(MatrixLT<double>* A) {
  const int n = A->nrow();
  double* a = A->aP();
  for (int j = 0; j < n; j++)
    for (int i = j + 1; i < n; i++) a[A->diagIP()[j] + i - j] = 0.0;
}

// The moments and priors of the normal distribution, for _nTheta > 0.
// REMeanInvVar: nTheta means, then the packed inverse variance.
// mean_ivarPrior: mean code 0 fixed, 1 normal (REMeanPrior: nTheta means, then
// nTheta inverse variances); inverse-variance code 0 fixed, 1 Wishart
// (REInvVarPrior: degrees of freedom, then the packed inverse scale), 2 uniform
// standard deviations (nTheta upper limits, stored as 1/S^2), 3 gamma
// (nTheta shapes, then nTheta rates). A supplied inverse variance that is not
// of full rank is warned about as "WARNING: <className>: ..." and kept; an
// unknown code reports badPrior.
template <class RE>
void build(RE& R, const double* REMeanInvVar, const int* mean_ivarPrior,
           const double* REMeanPrior, const double* REInvVarPrior, const char* className,
           const char* badPrior) {
  static const int columnMajor = 0, packed = 0, elementwise = 1, noHeader = 0;
  static const int keepTransformed = 0;  // cholesky0: the factor also when rank-deficient
  static const int inverseOfMatrix = 0;  // chinv0: the inverse of L L'
  const int nTheta = R._nTheta;

  R._ThetaBar = MatrixRect<double>(1, nTheta);
  R._ThetaProp = MatrixRect<double>(1, nTheta);
  R._ThetaWork = MatrixRect<double>(1, nTheta);

  R._REMean = MatrixRect<double>(1, nTheta, REMeanInvVar, columnMajor);
  R._REInvVar = MatrixLT<double>(nTheta, REMeanInvVar + nTheta, packed);
  R._prior_for_REMean = mean_ivarPrior[0];
  R._prior_for_REInvVar = mean_ivarPrior[1];
  // Independent priors on the components: the precision is diagonal.
  if (R._prior_for_REInvVar == 2 || R._prior_for_REInvVar == 3) keepDiagonal(&R._REInvVar);

  R._REInvVarL = R._REInvVar;
  const int rank = cholesky0(R._REInvVarL.aP(), R._REInvVarL.workP(), nTheta,
                             R._REInvVarL.diagIP(), keepTransformed);
  if (rank < nTheta) {
    Host::print("WARNING: %s: %s::%s(...), supplied _REInvVar is not of full rank\n", className,
                className, className);
    Host::print("_REInvVar:\n");
    R._REInvVar.print(noHeader);
  }
  R._REVar = R._REInvVarL;
  chinv0(R._REVar.aP(), R._REVar.workP(), nTheta, R._REVar.diagIP(), inverseOfMatrix);

  R._REWMean = MatrixRect<double>(1, nTheta);
  Ab2(R._REWMean.aP(), &R._REInvVar, R._REMean.aP());
  R._U = MatrixRect<double>(1, nTheta);
  R._I = MatrixLT<double>(nTheta);

  switch (R._prior_for_REMean) {
    case 0:
      R._REMeanPriorMean = MatrixRect<double>(1, nTheta);
      R._REMeanPriorInvVar = MatrixRect<double>(1, nTheta);
      R._REMeanPriorWMean = MatrixRect<double>(1, nTheta);
      break;
    case 1:
      R._REMeanPriorMean = MatrixRect<double>(1, nTheta, REMeanPrior, columnMajor);
      R._REMeanPriorInvVar = MatrixRect<double>(1, nTheta, REMeanPrior + nTheta, columnMajor);
      R._REMeanPriorWMean =
          MatrixRect<double>(1, nTheta, REMeanPrior, REMeanPrior + nTheta, elementwise);
      break;
    default:
      errorR(badPrior);
  }

  R._REInvVarPriorInvScale = MatrixLT<double>(nTheta);
  switch (R._prior_for_REInvVar) {
    case 0:
      R._REInvVarPriorDF = MatrixRect<double>(1, 1);
      break;
    case 1:
      R._REInvVarPriorDF = MatrixRect<double>(1, 1, REInvVarPrior, columnMajor);
      R._REInvVarPriorInvScale = MatrixLT<double>(nTheta, REInvVarPrior + 1, packed);
      break;
    case 2:  // upper limits S_j of the standard deviations, stored as 1/S_j^2
      R._REInvVarPriorDF = MatrixRect<double>(1, 1);
      for (int j = 0; j < nTheta; j++)
        R._REInvVarPriorInvScale.aP()[j] = 1.0 / (REInvVarPrior[j] * REInvVarPrior[j]);
      break;
    case 3:  // gamma shapes, then rates
      R._REInvVarPriorDF = MatrixRect<double>(1, nTheta, REInvVarPrior, columnMajor);
      std::copy(REInvVarPrior + nTheta, REInvVarPrior + 2 * nTheta,
                R._REInvVarPriorInvScale.aP());
      break;
    default:
      errorR(badPrior);
  }

  R._work2 = MatrixRect<double>(1, 2 * nTheta * nTheta);
  R._work3 = MatrixRect<double>(1, 4 * nTheta);
}

// The starting random effects theta (nTheta x N, after build and for N > 0)
// with their row means, and the sum of (b_k - _REMean)(b_k - _REMean)' in _I:
// a starting value only, every later use overwrites _I.
template <class RE>
void startEffects(RE& R, const double* theta) {
  static const int columnMajor = 0, rowMeans = 1;
  R._Theta = MatrixRect<double>(R._nTheta, R._N, theta, columnMajor);
  R._Theta.mean(R._ThetaBar.aP(), rowMeans);
  R._ThetaCentred = R._Theta;
  NSampleVar(&R._I, R._ThetaCentred.aP(), R._Theta.aP(), R._REMean.aP(), R._N);
}

// _REVar from a fresh decomposition of _REInvVar; returns the signed rank.
template <class RE>
int invert(RE& R) {
  static const int inverseOfMatrix = 0;  // chol_inv0: the inverse of L L'
  std::copy(R._REInvVar.aP(), R._REInvVar.aP() + R._REInvVar.length(), R._REVar.aP());
  return chol_inv0(R._REVar.aP(), R._REVar.workP(), R._nTheta, R._REVar.diagIP(),
                   inverseOfMatrix, static_cast<double*>(nullptr));
}

// _REVar from the current factor _REInvVarL.
template <class RE>
void invertFromL(RE& R) {
  static const int inverseOfMatrix = 0;  // chinv0: the inverse of L L'
  std::copy(R._REInvVarL.aP(), R._REInvVarL.aP() + R._REInvVarL.length(), R._REVar.aP());
  chinv0(R._REVar.aP(), R._REVar.workP(), R._nTheta, R._REVar.diagIP(), inverseOfMatrix);
}

}  // namespace REmoments

#endif
