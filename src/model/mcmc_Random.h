// Gibbs updates of the mean and the inverse variance of normal random effects,
// working on the fields of a random-effects object (RandomCL or RandomPoiss),
// which the drivers pass one by one. The draws are made by mcmc_common.
#ifndef MORVEX_MODEL_MCMC_RANDOM_H
#define MORVEX_MODEL_MCMC_RANDOM_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

namespace mcmc_Random {

// _ThetaBar := mean of the N columns of _Theta (always). Prior code 0: the
// mean is fixed; 1: independent normal priors, REMeanPriorWMean = w m and
// REMeanPriorInvVar = w; any other code is an error.
void updateMeanRE1(MatrixRect<double>* REMean, MatrixRect<double>* ThetaBar,
                   MatrixRect<double>* ThetaWork, MatrixRect<double>* U,
                   MatrixLT<double>* I, const MatrixRect<double>* Theta,
                   const MatrixLT<double>* REInvVar,
                   const MatrixRect<double>* REMeanPriorWMean,
                   const MatrixRect<double>* REMeanPriorInvVar,
                   const int& prior_for_REMean, const int& nTheta, const int& N);

// Prior code 0: fixed; 1: Wishart(nu, Psi^{-1}) prior; 2: uniform priors on
// the standard deviations (diagonal REInvVar; REInvVarPriorInvScale holds the
// lower limits 1/S_j^2 in its first nTheta elements); 3 and others: error.
// REInvVarL receives the Cholesky factor of the new REInvVar; a draw that is
// not of full rank is only warned about.
void updateInvVarRE1(MatrixLT<double>* REInvVar, MatrixLT<double>* REInvVarL,
                     MatrixRect<double>* ThetaCentred, MatrixRect<double>* U,
                     MatrixLT<double>* I, MatrixRect<double>* work2,
                     const MatrixRect<double>* Theta, const MatrixRect<double>* REMean,
                     const MatrixRect<double>* REInvVarPriorDF,
                     const MatrixLT<double>* REInvVarPriorInvScale,
                     const int& prior_for_REInvVar, const int& nTheta, const int& N);

}  // namespace mcmc_Random

#endif
