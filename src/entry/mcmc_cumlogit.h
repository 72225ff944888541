// MCMC driver of the cumulative logit mixed model with no, normal or G-spline
// random effects, and its progress printer. Two entry forms, both thin
// adapters: the .C entry with its positional arrays, the .Call entry with one
// named list (entry/mcmc_call.h). Each fills the Inputs of
// entry/mcmc_settings.h, the one decoder, decode() in mcmc_cumlogit.cpp,
// checks them into the named Settings, and the run (entry/mcmc_driver.h, over
// the family policy FamilyCumlogit) reads only those.
#ifndef MORVEX_ENTRY_MCMC_CUMLOGIT_H
#define MORVEX_ENTRY_MCMC_CUMLOGIT_H

#include <Rinternals.h>

extern "C" {

void mcmc_cumlogit(char** dirP, int* y, int* C, int* n, int* N, int* ni,
                   double* X, double* V, int* p, int* q,
                   double* ThetaF, double* priorTheta,
                   double* XRE, double* VRE, int* pRE, int* qRE,
                   int* pRE4C, int* qRE4C, int* interceptIndP, int* interceptIndQ,
                   double* ThetaRE, int* REdist, int* hierCenter, double* REMeanInvVar,
                   int* mean_ivarPrior, double* REMeanPrior, double* REInvVarPrior,
                   double* lambdaA, int* dimPar, int* typePar, double* sigmaKnots,
                   double* lambdaPriorPar, int* identPar, double* auxPar, int* alloc,
                   int* iter, int* nsimul, int* store, int* writeAll, int* prec,
                   int* err);

// The .Call form: the arguments above but auxPar and err by name, the moves
// as the switches shift and interweave; returns the state list with err.
SEXP morvex_mcmc_cumlogit(SEXP args);

// Prints the iteration number in place (backspacing over the last one) when
// iter is a multiple of nwrite or the last iteration, and then sets *flag.
void print_iter_infoC(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter);
}

#endif
