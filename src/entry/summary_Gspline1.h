// Posterior summaries of a univariate G-spline density on a grid: the density
// of every used iteration, their mean and pointwise quantiles.
//
// Log-weights are shifted by their maximum before they are exponentiated, so
// a and a + c give the same density for every finite c. Weights without a
// positive finite total, a scale <= 0 (unstandardised) and a basis standard
// deviation <= 0 are errors.
#ifndef MORVEX_ENTRY_SUMMARY_GSPLINE1_H
#define MORVEX_ENTRY_SUMMARY_GSPLINE1_H

namespace Gspline1Density {

const double kInvSqrt2Pi = 0.3989422804014327;
const double kInv2Pi = 0.1591549430918953;

// One parameter set; the arguments of the entry eval_Gspline1. `where`
// prefixes the messages.
void eval_Gspline1(double* ave, double* dens, double* w, double* knotsScaled,
                   double* sigmaScaled, const double* grid, const int* ngrid,
                   const int* standard, const double* knots, const double* sigma,
                   const int* nknots, const double* intcpt, const double* scale,
                   const int* logw, const char* where);

// Weights from weights or log-weights (shifted by the maximum over the used
// components, ind[j] != 0; ind null: all), unused components set to 0; returns
// their total, which must be positive and finite.
double weights(double* w, const int* ind, int n, bool logw, const char* where);

// Mean and variance of the mixture of N(knots_j, sigma_j^2) with weights w/W.
void moments(double* mean, double* var, const double* w, double W, const double* knots,
             const double* sigma, int n);

// Checks sigma_j > 0 and, unstandardised, scale > 0.
void checkScale(const double* sigma, int n, double scale, bool standard, const char* where);

// dens[i] = (1/W) sum_j w_j phi((a x_i + c - mu_j)/s_j)/s_j for every grid
// point, terms with exponent below -115 left out; the caller multiplies by the
// constant.
void mixture(double* dens, const double* grid, int ngrid, double a, double c,
             const double* w, double W, const double* mu, const double* s, int n);

}  // namespace Gspline1Density

extern "C" {
void eval_Gspline1(double* ave, double* dens, double* w, double* knotsScaled,
                   double* sigmaScaled, double* grid, int* ngrid, int* standard,
                   double* knots, double* sigma, int* nknots, double* intcpt, double* scale,
                   int* logw);

void summary_Gspline1(double* dens, double* densMean, double* quantProb, int* nquant,
                      int* storeAll, double* grid, int* ngrid, int* standard, double* knots,
                      double* sigma, int* nknots, double* intcptSample, double* scaleSample,
                      int* niter, char** wPath, int* skip, int* by, int* logw, int* nwrite,
                      int* err);
}

#endif
