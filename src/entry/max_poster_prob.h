// For each value and margin, the knot whose normal component most probably
// generated it when all components of the margin have the same weight.
#ifndef MORVEX_ENTRY_MAX_POSTER_PROB_H
#define MORVEX_ENTRY_MAX_POSTER_PROB_H

namespace MaxPosterProb {

// Rescales sigma (sigma[m] * scale[m]) and the knots (knot * scale[m] +
// intercept[m]) in place, then stores in maxInd[i * dim + m], in -K[m]..K[m],
// the knot of margin m of largest normal log density at y[i * dim + m]; a tie
// goes to the upper knot, a NaN density never wins.
void maxPosterProb(int* maxInd, double* sigma, double* knots, const int* K, const double* y,
                   int dim, int n, const double* intercept, const double* scale);

}  // namespace MaxPosterProb

extern "C" {
void max_poster_prob(int* maxInd, double* sigma, double* knots, int* K, double* y, int* dim,
                     int* n, double* intercept, double* scale);
}

#endif
