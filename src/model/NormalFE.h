// The part the fixed-effects objects of both models share (PredictorCL,
// PredictorPoiss): the coefficients with their independent normal priors and
// the work areas of the regression update. Members are values that copy and
// move themselves.
#ifndef MORVEX_MODEL_NORMALFE_H
#define MORVEX_MODEL_NORMALFE_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

class NormalFE {
 public:
  int _nTheta = 0;  // coefficients
  int _n = 0;       // observations

  MatrixRect<double> _Theta;        // 1 x nTheta
  MatrixRect<double> _ThetaProp;    // 1 x nTheta, last proposal
  MatrixRect<double> _PriorMean;    // 1 x nTheta
  MatrixRect<double> _PriorInvVar;  // 1 x nTheta
  MatrixRect<double> _PriorWMean;   // _PriorInvVar * _PriorMean, element-wise
  MatrixRect<double> _ThetaWork;    // 1 x nTheta, lent to the regression update
  MatrixRect<double> _U;            // score, 1 x nTheta
  MatrixLT<double> _I;              // information, order nTheta

 protected:
  // For d > 0 coefficients Theta: _Theta and _ThetaProp = Theta, the prior
  // means and inverse variances from priorTheta (d of each) and their
  // element-wise product, zero _ThetaWork, _U and _I.
  void buildPrior(const int& d, const double* Theta, const double* priorTheta) {
    static const int columnMajor = 0, elementwise = 1;
    _Theta = MatrixRect<double>(1, d, Theta, columnMajor);
    _ThetaProp = _Theta;
    _PriorMean = MatrixRect<double>(1, d, priorTheta, columnMajor);
    _PriorInvVar = MatrixRect<double>(1, d, priorTheta + d, columnMajor);
    _PriorWMean = MatrixRect<double>(1, d, priorTheta, priorTheta + d, elementwise);
    _ThetaWork = MatrixRect<double>(1, d);
    _U = MatrixRect<double>(1, d);
    _I = MatrixLT<double>(d);
  }
};

#endif
