// A move along the one direction of the cumulative-logit mixed model in which
// the likelihood is flat: every threshold (the logit-specific coefficients of
// a row of ones of V) up by delta and every random intercept (the coefficient
// of a row of ones of XRE) down by delta. The linear predictors of the two
// parts change by +delta and -delta and their sum not at all, so no
// likelihood is evaluated to draw delta; the predictors and cells are then
// formed once afresh (one pass without score or information).
//
// Only the priors see delta. With a single random intercept and a Wishart or
// uniform-SD prior, the move is blocked with the random-effect precision tau:
// tau is drawn from its distribution with delta integrated out (an
// independence Metropolis step whose proposal is exact under flat threshold
// priors), then delta from its normal full conditional given tau. Translations
// have unit Jacobian, so drawing (tau, delta) from the density along the orbit
// leaves the posterior invariant. Thresholds, random intercepts and their
// spread move together far faster this way than through their separate
// updates.
//
// With a univariate G-spline random intercept, delta is drawn with the
// allocations summed out instead (gsplineCollapsed.h); the caller then draws the
// allocations.
#ifndef MORVEX_MODEL_THRESHOLDSHIFT_H
#define MORVEX_MODEL_THRESHOLDSHIFT_H

#include "model/PredictorCL.h"
#include "model/RandomCL.h"
#include "model/termIndex.h"

class Gspline2;

class ThresholdShift {
 public:
  ThresholdShift();
  // Finds the row of ones of F's V and of R's X; reports an error through
  // errorR when either is missing, when R's effects are not normal, or under
  // hierarchical centring (the random intercepts then have a free mean, and
  // the flat direction is another one).
  ThresholdShift(const PredictorCL& F, const RandomCL& R, const int& hierCenter);

  // One move: F's thresholds and linear predictors, R's effects, linear
  // predictors and (withPrecision()) precision, the cells prob ((C+1) x n) and
  // *ll, which equal the old ones up to rounding. g: the G-spline of R's
  // effects, given exactly when they are G-spline effects. Returns whether
  // the predictors, cells and *ll were formed afresh from the coefficients
  // (false: they are as they were). locate (g itself): the mixture's
  // location moves with the shift (gsplineLocation.h).
  bool update(double* ll, PredictorCL* F, RandomCL* R, MatrixRect<double>* prob,
              const MatrixRect<int>* y, const Gspline2* g = nullptr,
              Gspline2* locate = nullptr) const;

  // Further random-effect terms: their summed predictor (1 x n) joins the
  // offset of R's likelihood pass.
  void setTerms(const double* common, int n, int C) { _offset.set(common, n, C); }

  int thresholdRow() const { return _jV; }
  int interceptIndex() const { return _l; }
  bool withPrecision() const { return _withPrecision; }

 private:
  int _jV = -1;  // the row of ones of V
  int _l = -1;   // position of the random intercept in b_k
  bool _withPrecision = false;
  bool _gspline = false;  // R's effects are one G-spline random effect
  mutable CommonOffset _offset;

  // tau from its delta-marginal; A0, B0: the thresholds' prior along delta
  // (log density -A0 delta^2 / 2 + B0 delta); s, S2: sum of b_k - mu and of
  // its squares.
  void updatePrecision(RandomCL* R, const double& A0, const double& B0, const double& s,
                       const double& S2) const;
};

#endif
