// The non-centred half of an interweaving step for the standard deviation
// sigma of a single normal random intercept (fixed mean mu) of the
// cumulative-logit mixed model: after the usual update of its precision given
// the effects b_k, sigma moves with the standardised effects
// z_k = (b_k - mu) / sigma held fixed. The z_k do not depend on sigma, so the
// step targets the likelihood at b_k = mu + sigma z_k times sigma's prior: a
// random-walk Metropolis step on log sigma with one likelihood pass. Where the
// effects pin sigma down (the centred update's weak point) the likelihood
// does not, and the other way round.
#ifndef MORVEX_MODEL_INTERWEAVESD_H
#define MORVEX_MODEL_INTERWEAVESD_H

#include "core/MatrixRect.h"
#include "model/PredictorCL.h"
#include "model/RandomCL.h"

class InterweaveSD {
 public:
  InterweaveSD();
  // For R with one random effect, the coefficient of a row of ones of its X
  // (index l), a Wishart or uniform-SD prior of its precision; errorR
  // otherwise.
  InterweaveSD(const RandomCL& R, const int& l);

  // One step; prob and probProp as in the other updates ((C+1) x n, the
  // current cells in prob), ll the current log-likelihood. On acceptance the
  // effects, R's linear predictors and precision, prob and *ll hold the new
  // state and *accept = 1.
  void update(int* accept, double* ll, PredictorCL* F, RandomCL* R, MatrixRect<double>* prob,
              MatrixRect<double>* probProp, const MatrixRect<int>* y);

 private:
  double _step = 0.0;  // standard deviation of the proposal of log sigma
  // The current effects and random predictors while the proposal is tried.
  MatrixRect<double> _bSaved, _etaSaved, _etaXSaved;

  // log prior density of log sigma, up to a constant; -Inf outside its support.
  double logPrior(const RandomCL& R, const double& logSigma) const;
};

#endif
