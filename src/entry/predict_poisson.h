// Expected counts of the Poisson model for new clusters, averaged over the
// stored iterations of a chain, with quantiles.
#ifndef MORVEX_ENTRY_PREDICT_POISSON_H
#define MORVEX_ENTRY_PREDICT_POISSON_H

#include <Rinternals.h>

extern "C" {
void predict_poisson(double* ecount, double* ecountMean, double* quantProb, int* nquant,
                     int* storeAll, int* n, int* N, int* ni, double* offset, double* X, int* p,
                     double* XRE, int* pRE, int* REdist, int* withREmean, int* G_dim,
                     double* Gparams, double* betaSample, double* REmeanSample,
                     double* REvarSample, int* isVar, int* niter, char** wPath, char** indPath,
                     int* skip, int* by, int* logw, int* onlyNonZero, int* nwrite, int* err);

// The same summary through .Call, without the per-iteration values
// (entry/predict_call.h).
SEXP morvex_predict_poisson(SEXP args, SEXP threads);
}

#endif
