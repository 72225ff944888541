// Fixed-effects part of the Poisson log-linear mixed model: the coefficients
// beta, their independent normal priors, the design matrix and the linear
// predictors eta_i = beta' x_i (offset not included) at the current and at the
// proposed coefficients.
//
// The fields are public on purpose: the stateless updates (mcmc_common) and the
// driver receive them one by one. Every member is a value that copies and
// moves itself; after construction, change_Theta() and every accepted
// update1(), _eta agrees with _Theta.
#ifndef MORVEX_MODEL_PREDICTORPOISS_H
#define MORVEX_MODEL_PREDICTORPOISS_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/NormalFE.h"
#include "model/obsBlocks.h"

class PredictorPoiss : public NormalFE {
 public:
  int _p = 0;  // covariates, rows of _X; _nTheta = p

  MatrixRect<double> _eta;      // 1 x n
  MatrixRect<double> _etaProp;  // 1 x n, at _ThetaProp

  MatrixRect<double> _X;  // p x n

  MatrixRect<double> _work;  // 1 x p(p+1)/2 (1 x 1 when p = 0), scratch of the update
  ObsBlocks _blocks;         // the passes of update1() split over observations

  PredictorPoiss();
  // priorTheta: p prior means, then p prior inverse variances; X p x n,
  // column-major.
  PredictorPoiss(const int& p, const int& n, const double* Theta, const double* priorTheta,
                 const double* X);

  // _Theta := newTheta and _eta from it; the proposal fields are left alone.
  void change_Theta(const double* newTheta);

  // Ll_poisson::ll_poisson at _Theta with this object's score, information,
  // linear predictor and design; mu receives the n expected counts.
  void ll_poisson(double* ll, double* mu, const double* offset, const int* y,
                  const double* log_y_factor, const int& order);

  // One Metropolis-Hastings step for _Theta; offset (n values: the random-effect
  // part plus the data offset) stays fixed. On acceptance *accept = 1 and
  // _Theta, _eta, mu and *ll hold the accepted state (the proposal's arrays
  // swapped in, not copied); muProp (n values) is scratch.
  void update1(int* accept, double* ll, MatrixRect<double>* mu, MatrixRect<double>* muProp,
               const double* offset, const int* y, const double* log_y_factor);

  // nobs < 0: all observations.
  // The passes of update1() over blocks of observations on pool's threads
  // (the pool outlives this object's updates).
  void usePool(ThreadPool* pool);

  void print(const int& nobs) const;
};

#endif
