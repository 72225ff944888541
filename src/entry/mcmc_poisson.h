// MCMC driver of the Poisson log-linear mixed model (with offsets) with no,
// normal or G-spline random effects, and its progress printer. Two entry
// forms, both thin adapters: the .C entry with its positional arrays, the
// .Call entry with one named list (entry/mcmc_call.h). Each fills the Inputs
// of entry/mcmc_settings.h, the one decoder, decode() in mcmc_poisson.cpp,
// checks them into the named Settings, and the run (entry/mcmc_driver.h, over
// the family policy FamilyPoisson) reads only those.
#ifndef MORVEX_ENTRY_MCMC_POISSON_H
#define MORVEX_ENTRY_MCMC_POISSON_H

#include <Rinternals.h>

extern "C" {

void mcmc_poisson(char** dirP, int* y, double* offset, int* n, int* N, int* ni,
                  double* X, int* p, double* ThetaF, double* priorTheta,
                  double* XRE, int* pRE, double* ThetaRE, int* REdist, int* hierCenter,
                  double* REMeanInvVar, int* mean_ivarPrior, double* REMeanPrior,
                  double* REInvVarPrior, double* lambdaA, int* dimPar, int* typePar,
                  double* sigmaKnots, double* lambdaPriorPar, int* identPar, double* auxPar,
                  int* alloc, int* iter, int* nsimul, int* store, int* writeAll, int* prec,
                  int* err);

// The .Call form: the arguments above but auxPar and err by name, the moves
// as the switches shift and scale_move; returns the state list with err.
SEXP morvex_mcmc_poisson(SEXP args);

// The progress printer of print_iter_infoC, under the Poisson driver's name.
void print_iter_infoP(int* flag, int* backs, const int* iter, const int* nwrite,
                      const int* lastIter);
}

#endif
