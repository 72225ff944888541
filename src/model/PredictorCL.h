// Fixed-effects part of the cumulative logit mixed model: the coefficients
// (layout of util_cumlogit.h: theta_0, ..., theta_{C-1}, then beta), their
// independent normal priors, the design matrices and the linear predictors at
// the current and at the proposed coefficients.
//
// The fields are public on purpose: the stateless updates (mcmc_common) and the
// drivers receive them one by one. Every member is a value that copies and
// moves itself; after construction, change_Theta() and every accepted
// update1(), _etaX, _etaV and _eta agree with _Theta.
#ifndef MORVEX_MODEL_PREDICTORCL_H
#define MORVEX_MODEL_PREDICTORCL_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "model/NormalFE.h"
#include "model/ll_function.h"
#include "model/obsBlocks.h"

class PredictorCL : public NormalFE {
 public:
  int _p = 0;  // rows of _X (covariates with a coefficient common to all logits)
  int _q = 0;  // rows of _V (covariates with logit-specific coefficients)
  int _C = 1;  // logits; categories 0..C; _nTheta = p + q C

  MatrixRect<double> _etaX;      // 1 x n
  MatrixRect<double> _etaV;      // C x n
  MatrixRect<double> _eta;       // C x n, _etaV + _etaX (no offset)
  MatrixRect<double> _etaXProp;  // the same at _ThetaProp
  MatrixRect<double> _etaVProp;
  MatrixRect<double> _etaProp;

  MatrixRect<double> _X;  // p x n
  MatrixRect<double> _V;  // q x n

  MatrixRect<double> _work;  // 1 x 5C, scratch of the log-likelihood functions
  ObsBlocks _blocks;         // the passes of update1() split over observations

  PredictorCL();
  // priorTheta: nTheta prior means, then nTheta prior inverse variances;
  // X (p x n) and V (q x n) column-major.
  PredictorCL(const int& p, const int& q, const int& n, const int& C, const double* Theta,
              const double* priorTheta, const double* X, const double* V);

  // _Theta := newTheta and the current linear predictors from it; the proposal
  // fields are left alone.
  void change_Theta(const double* newTheta);

  // fn evaluated at _Theta with this object's linear predictors, design and
  // scratch; offset is C x n, prob (C+1) x n. Needs nTheta > 0 (without
  // coefficients there are no linear predictors to hand to fn).
  void ll_cumlogit2(double* ll, double* prob, int* anyZero, const double* offset, const int* y,
                    const int& updateEta, const int& order,
                    ll_cumlogit_fn fn);

  // One Metropolis-Hastings step for _Theta; offset (C x n, the random-effect
  // part) stays fixed and prob holds the cells of the current state. On
  // acceptance *accept = 1 and _Theta, the current linear predictors, prob and
  // *ll hold the accepted state, swapped in from the proposal arrays.
  void update1(int* accept, double* ll, MatrixRect<double>* prob, MatrixRect<double>* probProp,
               const MatrixRect<double>* offset, const MatrixRect<int>* y);

  // nobs < 0: all observations.
  // The passes of update1() over blocks of observations on pool's threads
  // (the pool outlives this object's updates).
  void usePool(ThreadPool* pool);

  void print(const int& nobs) const;
};

#endif
