// Hyperparameter updates of G-spline random effects: the scale (inverse
// variance) of each margin by exact slice sampling of its full conditional,
// and the mean given the allocations. Given its allocation r_k, the random
// effect of cluster k in margin m is normal with mean mu_m + knotsScaled[m][r_k]
// and precision invsigma2Scaled[m]; knotsScaled = knots / sqrt(tau_m).
//
// The functions here work on the G-spline's per-margin fields (knots[m]: the
// 2K_m + 1 knots of margin m), so the object-level updates only gather those
// fields and rescale the object.
//
// Allocations: univariate, one knot index in -K..K per cluster; bivariate, one
// combined index j0 + L0 j1 (0-based knot positions, L0 = 2 K0 + 1).
#ifndef MORVEX_MODEL_MCMC_RANDOMGSPLINE_H
#define MORVEX_MODEL_MCMC_RANDOMGSPLINE_H

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"

class GsplineRE;

namespace mcmc_Random {

// Smallest positive value of the precision and smallest derivative the
// slice-end solver divides by.
constexpr double gsplineInvVarTiny = 1.1379798735078682e-50;

// Parameters of the full conditional of tau_m, four per margin at 4m..4m+3:
//   A = N/2 - 1.5 (prior 2, uniform on the sd) or N/2 + shape_m - 1 (prior 3,
//       gamma(shape_m, rate_m) on tau_m);
//   B = sqrt(0.5 invsigma2[m] S_m) (prior 2) or sqrt(0.5 invsigma2[m] S_m + rate_m);
//   C = 0.5 invsigma2[m] X_m;
//   lower limit of tau_m (prior 2 only; 4m+3 is left alone under prior 3),
// with S_m = sum_k (b_km - mu_m)^2, X_m = sum_k (b_km - mu_m) knots[m][r_k]
// (unscaled knots). priorRatesOrLimits holds rate_m (prior 3) or the lower
// limit 1/S_max^2 (prior 2) in element m. K is the half-width of margin 0.
void full_Gspline_InvVar_pars(double* pars, const int& bivariate, const MatrixRect<int>* alloc,
                              const double* const* knots, const int* K,
                              const double* invsigma2, const MatrixRect<double>* Theta,
                              const int& nTheta, const int& N, const double* mu,
                              const int& prior, const double* priorShapes,
                              const double* priorRatesOrLimits);

// f(tau) = A log(tau) - (B sqrt(tau) - C/B)^2, which is A log(tau) - B^2 tau +
// 2 C sqrt(tau) up to a constant (the form used when B = 0); minus infinity at
// or below gsplineInvVarTiny and, with *truncation != 0, at or below the lower
// limit. pars: the four values of one margin.
void full_Gspline_InvVar_logdens0(const double* tau, double* f, const double* pars,
                                  const int* truncation);

// The same with df = f'(tau) and ddf = -f''(tau). what 0: all three, 1: f,
// 2: df and ddf, 3: f and df; every requested output is minus infinity at or
// below the limits.
void full_Gspline_InvVar_logdens3(const double* tau, double* f, double* df, double* ddf,
                                  const double* pars, const int* truncation, const int& what);

// Mode of exp(f) over tau > 0, 4A^2/J^2 with J = sqrt(4AB^2 + C^2) - C taken
// in a form without cancellation; 0 when J is below gsplineInvVarTiny (no
// mode: the full conditional is improper, e.g. B = 0 and C >= 0).
double full_Gspline_InvVar_mode(const double* pars);

// One slice-sampling update of tau from tau0 under the four parameters pars
// (the level z = f(tau0) - Exp(1) drawn first, then the uniform(s) of the
// shrinkage, none for the overrelaxed move). The slice ends are found by
// Newton-Raphson from the mode's neighbourhood; with truncation the left end
// is raised to the lower limit, and when the lower limit is at or above the
// right end tau0 is kept. margin and routine (e.g. "updateInvVarRE2") only
// enter messages.
double sample_Gspline_InvVar(const double& tau0, const double* pars, const int& truncation,
                             const int& overrelax, const int& margin, const char* routine);

// rbar[m] = (1/N) sum_k (b_km - knotsScaled[m][r_k]), m < nTheta.
void gspline_residual_means(double* rbar, const int& bivariate, const MatrixRect<int>* alloc,
                            const double* const* knotsScaled, const int* K,
                            const MatrixRect<double>* Theta, const int& nTheta, const int& N);

// The mean update given the residual means already in ThetaBar. Univariate
// (bivariate = 0): for each margin separately a one-dimensional normal draw
// with data precision invsigma2Scaled[m]; bivariate: one two-dimensional draw
// with the diagonal data precision. Prior code 0 leaves REMean; codes other
// than 0 and 1 are errors (routine "updateMeanRE2").
// rhs, z (1 x nTheta) and Q (order nTheta) are scratch.
void gspline_mean_draw(double* REMean, MatrixRect<double>* rhs, MatrixRect<double>* z,
                       MatrixLT<double>* Q, const int& bivariate, const double* ThetaBar,
                       const double* invsigma2Scaled, const double* priorWMean,
                       const double* priorInvVar, const int& nTheta, const int& N);

// Checks the prior code of the mean update: true for 1, false for 0 (nothing
// to do), an error for any other code.
bool gspline_mean_prior(const int& prior_for_REMean, const char* routine);

// 0-based knot position of cluster k's allocation in margin m (L0 = 2 K0 + 1).
inline int gspline_knot_position(const int* r, const int& k, const int& m, const int& bivariate,
                                 const int& K0, const int& L0) {
  if (!bivariate) return r[k] + K0;
  return m == 0 ? r[k] % L0 : r[k] / L0;
}

// What the cluster updates read of a G-spline: the allocations and the
// current scaling of each margin.
struct GsplineREPrior {
  const int* alloc;
  const double* knotsScaled[2];
  const double* invsigma2Scaled;
  int K0, L0, bivariate;

  GsplineREPrior(const GsplineRE& g, const MatrixRect<int>& a);

  // Prior of cluster k's random effect given its allocation: mean ThetaBar =
  // REMean + knotsScaled[.][r_k] and weighted mean REWMean = ThetaBar
  // invsigma2Scaled, nTheta values each.
  void clusterPrior(double* ThetaBar, double* REWMean, const double* REMean, const int& k,
                    const int& nTheta) const {
    for (int m = 0; m < nTheta; m++) {
      ThetaBar[m] =
          REMean[m] + knotsScaled[m][gspline_knot_position(alloc, k, m, bivariate, K0, L0)];
      REWMean[m] = ThetaBar[m] * invsigma2Scaled[m];
    }
  }
};

// ---- the updates on the fields of a random-effects object ----

// "Error in <routine>(). Not implemented for this dimension." unless
// nTheta is the G-spline's dimension.
void requireGsplineDimension(const GsplineRE& g, const int& nTheta, const char* routine);

// The updates need nTheta = gspline->dim() (1 or 2); the routine names of
// their messages are "updateMeanRE2" and "updateInvVarRE2".
//
// Prior code 0: nothing changes; 1: ThetaBar := the residual means, then the
// mean draw. rhs, z (1 x nTheta) and Q (order nTheta) are scratch.
void updateMeanRE2(MatrixRect<double>* REMean, MatrixRect<double>* ThetaBar,
                   MatrixRect<double>* rhs, MatrixRect<double>* z, MatrixLT<double>* Q,
                   const MatrixRect<double>* Theta, const MatrixRect<double>* REMeanPriorWMean,
                   const MatrixRect<double>* REMeanPriorInvVar, const int& prior_for_REMean,
                   const GsplineRE* gspline, const MatrixRect<int>* alloc, const int& nTheta,
                   const int& N);

// Prior code 2 (uniform on the sd, truncated at the limits in
// REInvVarPriorInvScale) or 3 (gamma: shapes in REInvVarPriorDF, rates in
// REInvVarPriorInvScale): each margin's diagonal precision t is drawn by
// sample_Gspline_InvVar; the diagonals of REInvVar, REInvVarL and REVar become
// t, sqrt(t), 1/t and the G-spline margin is rescaled. Code 0 changes
// nothing, 1 is an error. pars: 4 nTheta doubles of scratch.
void updateInvVarRE2(MatrixLT<double>* REInvVar, MatrixLT<double>* REInvVarL,
                     MatrixLT<double>* REVar, GsplineRE* gspline, MatrixRect<double>* pars,
                     const MatrixRect<double>* Theta, const MatrixRect<double>* REMean,
                     const MatrixRect<double>* REInvVarPriorDF,
                     const MatrixLT<double>* REInvVarPriorInvScale,
                     const int& prior_for_REInvVar, const MatrixRect<int>* alloc,
                     const int& nTheta, const int& N, const int& overrelax);

}  // namespace mcmc_Random

#endif
