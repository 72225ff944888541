// The non-centred half of an interweaving step for the standard deviation
// sigma of a single normal random intercept (fixed mean mu) of the
// cumulative-logit mixed model: after the usual update of its precision given
// the effects b_k, sigma moves with the standardised effects
// z_k = (b_k - mu) / sigma held fixed. The z_k do not depend on sigma, so the
// step targets the likelihood at b_k = mu + sigma z_k times sigma's prior: a
// random-walk Metropolis step on log sigma with one likelihood pass. Where the
// effects pin sigma down (the centred update's weak point) the likelihood
// does not, and the other way round.
//
// The same holds for a single G-spline random intercept with b_k = mu + sigma
// z_k: the G-spline density of z_k (given or without its allocation) does not
// involve sigma, and the G-spline's scaled knots follow an accepted sigma.
#ifndef MORVEX_MODEL_INTERWEAVESD_H
#define MORVEX_MODEL_INTERWEAVESD_H

#include "core/MatrixRect.h"
#include "model/PredictorCL.h"
#include "model/RandomCL.h"
#include "model/termIndex.h"

class Gspline2;

// log prior density of log sigma (sigma = tau^-1/2, tau the precision of R's
// single random effect) up to a constant under R's prior code: Wishart 1,
// uniform SD 2 (-Inf where tau is below the limit), gamma 3.
double logPriorLogSD(const NormalRE& R, const double& logSigma);

class InterweaveSD {
 public:
  InterweaveSD();
  // For R with one random effect, the coefficient of a row of ones of its X
  // (index l), a Wishart or uniform-SD prior of its precision (G-spline
  // effects: uniform-SD or gamma); errorR otherwise.
  InterweaveSD(const RandomCL& R, const int& l);

  // One step; prob and probProp as in the other updates ((C+1) x n, the
  // current cells in prob), ll the current log-likelihood. On acceptance the
  // effects, R's linear predictors and precision, prob and *ll hold the new
  // state and *accept = 1; with G-spline effects (g, their G-spline) also
  // R's variance and g's scaling.
  void update(int* accept, double* ll, PredictorCL* F, RandomCL* R, MatrixRect<double>* prob,
              MatrixRect<double>* probProp, const MatrixRect<int>* y, Gspline2* g = nullptr);
  // Further random-effect terms: their summed predictor (1 x n) joins the
  // offset of R's likelihood pass.
  void setTerms(const double* common, int n, int C) { _offset.set(common, n, C); }

 private:
  double _step = 0.0;  // standard deviation of the proposal of log sigma
  // The current effects and random predictors while the proposal is tried.
  MatrixRect<double> _bSaved, _etaSaved, _etaXSaved;
  CommonOffset _offset;
};

#endif
