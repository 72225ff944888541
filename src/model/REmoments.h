// Set-up of the normal random-effect distribution shared by the random-effects
// objects of both models: the mean and inverse variance with its Cholesky
// factor and inverse, the priors of the two, and the work areas of the
// hyperparameter updates (mcmc_Random). The object type RE is any class with
// the public fields of RandomPoiss (and RandomCL), whose _nTheta is set and
// positive.
#ifndef MORVEX_MODEL_REMOMENTS_H
#define MORVEX_MODEL_REMOMENTS_H

#include <R_ext/Print.h>

#include <algorithm>

#include "core/Cholesky2.h"
#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/returnR.h"

namespace REmoments {

inline const char* distributionName(int REdist) {
  static const char* const names[] = {"None", "Normal", "G-spline"};
  return REdist >= 0 && REdist <= 2 ? names[REdist] : "Unknown";
}

// The off-diagonal elements of a packed matrix set to 0.
inline void keepDiagonal(MatrixLT<double>* A) {
  const int n = A->nrow();
  double* a = A->aP();
  for (int j = 0; j < n; j++)
    for (int i = j + 1; i < n; i++) a[A->diagIP()[j] + i - j] = 0.0;
}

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
    Rprintf("WARNING: %s: %s::%s(...), supplied _REInvVar is not of full rank\n", className,
            className, className);
    Rprintf("_REInvVar:\n");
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

}  // namespace REmoments

#endif
