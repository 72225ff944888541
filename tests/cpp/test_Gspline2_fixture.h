// Arguments of a univariate G-spline as the drivers pass them, with readable
// defaults, for the Gspline2 suites.
#ifndef MORVEX_TESTS_GSPLINE2_FIXTURE_H
#define MORVEX_TESTS_GSPLINE2_FIXTURE_H

#include <cmath>
#include <string>
#include <vector>

#include <R.h>

#include "core/returnR.h"
#include "embeddedR.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"
#include "model/NormalRE.h"

namespace gsTest {

struct Args {
  int K, order;
  std::vector<int> dimPar, typePar, identPar;
  std::vector<double> sigmaKnots, aux, lambdaPriorPar, lambdaA, REInvVar;

  // Knots -K..K spaced 0.5 apart, sigma 0.3, log-weights a (zeros when
  // empty), slice updates without the joint move of lambda, gamma prior
  // (1, 0.005), _Mean_.
  Args(int K_ = 2, int order_ = 2, std::vector<double> a = {}, double lambda = 1.0)
      : K(K_), order(order_), dimPar{1, K_}, typePar{0, 1, 1, order_}, identPar{0, 0},
        aux(2 * K_ + 1, 0.0), lambdaPriorPar{1.0, 0.005}, REInvVar{1.0} {
    sigmaKnots.push_back(0.3);
    for (int j = -K; j <= K; j++) sigmaKnots.push_back(0.5 * j);
    lambdaA.push_back(lambda);
    if (a.empty()) a.assign(2 * K + 1, 0.0);
    lambdaA.insert(lambdaA.end(), a.begin(), a.end());
  }
  Args& type(int t) { typePar[0] = t; return *this; }
  Args& prior(int p) { typePar[2] = p; return *this; }
  Args& lambdaMove(bool on) {
    typePar[1] = on ? gsplineCommon::kJointLambdaCode : 1;
    return *this;
  }
  Args& ident(int i, int ref = 0) { identPar = {i, ref}; return *this; }

  Gspline2 build() const {
    return Gspline2(dimPar.data(), typePar.data(), sigmaKnots.data(), identPar.data(),
                    aux.data(), lambdaPriorPar.data(), lambdaA.data(), REInvVar.data());
  }
  // The stored error message of a construction that must fail ("" if it did not).
  std::string buildError() const {
    try {
      build();
    } catch (const returnR&) {
      return LastError::message();
    }
    return "";
  }
};

// The G-spline of knots -K..K (K = (a.size() - 1) / 2) and lambda 2 whose
// log-weights are a shifted to the constraint ident (mean 0, or 0 at the
// reference knot ref); proper: the null-space prior of the log-weights.
inline Gspline2 constrained(std::vector<double> a, int order, bool proper, int ident, int ref) {
  const int K = static_cast<int>(a.size() - 1) / 2;
  double shift = a[ref + K];
  if (ident == gsplineCommon::Mean_) {
    shift = 0;
    for (double v : a) shift += v / a.size();
  }
  for (double& v : a) v -= shift;
  Args args(K, order, a, 2.0);
  if (proper) args.typePar[3] += gsplineCommon::kNullSpaceCode;
  return args.ident(ident, ref).build();
}

// One random intercept with effects b, precision tau and prior code / parameters.
inline NormalRE randomIntercept(const std::vector<double>& b, double tau, int code, double df,
                                double invScale) {
  NormalRE R;
  R._nTheta = 1;
  R._N = static_cast<int>(b.size());
  R._REdist = NormalRE::Gspline;
  R._Theta = MatrixRect<double>(1, R._N, b.data(), 0);
  R._REMean = MatrixRect<double>(1, 1);
  R._REInvVar = MatrixLT<double>(1);
  R._REInvVarL = MatrixLT<double>(1);
  R._REVar = MatrixLT<double>(1);
  R._REInvVar.aP()[0] = tau;
  R._REInvVarL.aP()[0] = std::sqrt(tau);
  R._REVar.aP()[0] = 1 / tau;
  R._prior_for_REInvVar = code;
  R._REInvVarPriorDF = MatrixRect<double>(1, 1);
  R._REInvVarPriorDF.aP()[0] = df;
  R._REInvVarPriorInvScale = MatrixLT<double>(1);
  R._REInvVarPriorInvScale.aP()[0] = invScale;
  return R;
}

// Runs f with the host's generator seeded in R.
template <class F>
void seeded(int seed, F f) {
  testR::eval("set.seed(" + std::to_string(seed) + ")");
  GetRNGstate();
  f();
  PutRNGstate();
}

}  // namespace gsTest

#endif
