// The coefficients of the fixed-effects objects of both models (PredictorCL,
// PredictorPoiss) with their independent normal priors and the work areas of
// the regression update. The object type P is any class with the public fields
// of PredictorPoiss (and PredictorCL).
#ifndef MORVEX_MODEL_FEPRIOR_H
#define MORVEX_MODEL_FEPRIOR_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

namespace FEprior {

// For d > 0 coefficients Theta: _Theta and _ThetaProp = Theta, the prior means
// and inverse variances from priorTheta (d of each) and their element-wise
// product, zero _ThetaWork, _U and _I.
template <class P>
void build(P& to, const int& d, const double* Theta, const double* priorTheta) {
  static const int columnMajor = 0, elementwise = 1;
  to._Theta = MatrixRect<double>(1, d, Theta, columnMajor);
  to._ThetaProp = to._Theta;
  to._PriorMean = MatrixRect<double>(1, d, priorTheta, columnMajor);
  to._PriorInvVar = MatrixRect<double>(1, d, priorTheta + d, columnMajor);
  to._PriorWMean = MatrixRect<double>(1, d, priorTheta, priorTheta + d, elementwise);
  to._ThetaWork = MatrixRect<double>(1, d);
  to._U = MatrixRect<double>(1, d);
  to._I = MatrixLT<double>(d);
}

}  // namespace FEprior

#endif
