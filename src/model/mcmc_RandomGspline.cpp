/*
 * Draws the precision and the mean of G-spline random effects. The precision update condenses the
 * effects, allocations and unscaled knots into four numbers per margin, finds the mode of the
 * resulting log density, brackets a random slice around it by Newton-Raphson and samples within
 * the bracket. The new precision goes to three packed diagonals and to the G-spline, whose scaled
 * knots the mean update reads. That update subtracts the scaled knot from each effect, averages
 * what is left and passes the average to a conjugate normal draw in mcmc_common.
 */
#include "model/mcmc_RandomGspline.h"

#include <R.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>

#include "core/hostGuard.h"
#include "core/returnR.h"
#include "dist/Vek_Optim.h"
#include "dist/slice_sampling.h"
#include "gspline/GsplineRE.h"
#include "model/mcmc_common.h"

namespace mcmc_Random {

namespace {

// Slice-end solver settings.
const int solverMaxIter = 10;
const double solverEps = 0.001;
// Below this the left end is taken as reached without refinement.
const double leftFloor = 1e-5;

// pars[3] is read only under truncation, because the gamma prior leaves that slot unfilled.
inline bool belowLimits(double tau, const double* pars, int truncation) {
  return tau <= gsplineInvVarTiny || (truncation && tau <= pars[3]);
}

// Completing the square shifts f by the constant -C^2/B^2, and for B = 0 it would divide by zero,
// hence the second form. One set of parameters stays in one branch, so differences of f within an
// update are unaffected. With A = 2, B = 1, C = 1 and tau = 4 the value is 2 log 4 - (2 - 1)^2 =
// 1.77. The caller must have ruled out tau <= 0.
inline double logdens(double tau, const double* pars) {
  const double A = pars[0], B = pars[1], C = pars[2];
  const double s = std::sqrt(tau);
  if (B > 0) {
    const double d = B * s - C / B;
    return A * std::log(tau) - d * d;
  }
  return A * std::log(tau) + 2 * C * s;
}

// Solves f(x) = z from x (in: start, out: slice end).
void sliceEnd(double* x, const double* z, const double* pars, const int* truncation,
              const double& tau0, const double& mode, const int& margin, const char* routine) {
  static const int fAndDf = 3;
  double fx = 0, dfx = 0, unused = 0;
  // The solver receives f and f' along with x, so both are evaluated at the starting point first.
  full_Gspline_InvVar_logdens3(x, &fx, &dfx, &unused, pars, truncation, fAndDf);
  int iter = 0, err = 0;
  Vek_Optim::solver_newton_raphson(x, &fx, &dfx, z, pars, truncation,
                                   full_Gspline_InvVar_logdens3, &iter, &solverMaxIter,
                                   &solverEps, &gsplineInvVarTiny, &err);
  // Codes 1 and 2 are let through and x is used as the solver left it; higher codes end in the
  // error below.
  if (err > 2) {
    Host::printErr("\nerr_nr = %d\n", err);
    Host::printErr("inverse variance[%d] = %f\n", margin, tau0);
    Host::printErr("mode = %f, horizontal = %f\n", mode, *z);
    Host::printErr("xi[0]-1 = %f,  sqrt(xi[1]) = %f, xi[2]/2 = %f\n", pars[0], pars[1], pars[2]);
    errorRf(1, "Trap in mcmc_Random: %s(). Unable to find an interval defining the slice.",
            routine);
  }
}

}  // namespace

// Stores pointers into the allocations and the G-spline without copying, so both must outlive this
// object. L0 is computed from K0, which works because K0 is declared first in the struct. A
// univariate G-spline has a null second knot pointer, so margin 1 must not be asked for then.
GsplineREPrior::GsplineREPrior(const GsplineRE& g, const MatrixRect<int>& a)
    : alloc(a.aP()),
      knotsScaled{g.knotsScaled(0), g.dim() == 2 ? g.knotsScaled(1) : nullptr},
      invsigma2Scaled(g.invsigma2Scaled()), K0(g.K()[0]), L0(2 * K0 + 1),
      bivariate(g.dim() == 2) {}

void full_Gspline_InvVar_pars(double* pars, const int& bivariate, const MatrixRect<int>* alloc,
                              const double* const* knots, const int* K,
                              const double* invsigma2, const MatrixRect<double>* Theta,
                              const int& nTheta, const int& N, const double* mu,
                              const int& prior, const double* priorShapes,
                              const double* priorRatesOrLimits) {
  switch (prior) {
    case 1:
      errorR("Error in mcmc_Random: full_Gspline_InvVar_pars. Not implemented for _Wishart "
             "prior.");
    case 2:
    case 3:
      break;
    default:
      errorR("Error in mcmc_Random: full_Gspline_InvVar_pars. Unimplemented prior.");
  }
  if (nTheta != (bivariate ? 2 : 1)) {
    Host::printErr("nTheta=%d\n", nTheta);
    errorR("Error in mcmc_Random: full_Gspline_InvVar_pars. Only implemented for uni- and "
           "bivariate G-splines.");
  }

  const int* r = alloc->aP();
  const double* b = Theta->aP();
  // Margin 0 sets the stride for both margins, since the combined index is j0 + L0 j1. With K0 =
  // 2, L0 is 5 and allocation 13 means positions 13 % 5 = 3 and 13 / 5 = 2.
  const int L0 = 2 * K[0] + 1;
  for (int m = 0; m < nTheta; m++) {
    const double* knot = knots[m];
    double S = 0, X = 0;
    for (int k = 0; k < N; k++) {
      const double dev = b[k * nTheta + m] - mu[m];
      S += dev * dev;
      X += dev * knot[gspline_knot_position(r, k, m, bivariate, K[0], L0)];
    }
    double* p = pars + 4 * m;
    const double halfPrec = 0.5 * invsigma2[m];
    if (prior == 2) {
      // A uniform prior on the standard deviation contributes tau^(-3/2), hence the 1.5. N = 10
      // gives A = 3.5, whereas the gamma prior with shape 2 gives 5 + 2 - 1 = 6.
      p[0] = 0.5 * N - 1.5;
      p[1] = std::sqrt(halfPrec * S);
      p[3] = priorRatesOrLimits[m];
    } else {
      p[0] = 0.5 * N + priorShapes[m] - 1;
      // The gamma rate multiplies tau just as the sum of squares does, so it joins that sum under
      // the root.
      p[1] = std::sqrt(halfPrec * S + priorRatesOrLimits[m]);
    }
    // Expanding tau (dev - knot / sqrt(tau))^2 leaves a cross term in sqrt(tau), whose coefficient
    // is this sum over the unscaled knots. Scaled knots would already contain the current tau. The
    // value may be negative.
    p[2] = halfPrec * X;
  }
}

void full_Gspline_InvVar_logdens0(const double* tau, double* f, const double* pars,
                                  const int* truncation) {
  *f = belowLimits(*tau, pars, *truncation) ? R_NegInf : logdens(*tau, pars);
}

void full_Gspline_InvVar_logdens3(const double* tau, double* f, double* df, double* ddf,
                                  const double* pars, const int* truncation, const int& what) {
  if (what < 0 || what > 3)
    errorR("Error in mcmc_Random: full_Gspline_InvVar_logdens3(). Incorrect what argument");
  // Outputs that are not requested stay unwritten; code 3, used by the solver, fills f and df but
  // not ddf.
  const bool wantF = what != 2, wantDf = what != 1, wantDdf = what == 0 || what == 2;
  if (belowLimits(*tau, pars, *truncation)) {
    if (wantF) *f = R_NegInf;
    if (wantDf) *df = R_NegInf;
    if (wantDdf) *ddf = R_NegInf;
    return;
  }
  const double A = pars[0], B = pars[1], C = pars[2];
  const double t = *tau, s = std::sqrt(t);
  if (wantF) *f = logdens(t, pars);
  if (wantDf) *df = A / t - B * B + C / s;
  // The sign is that of -f'', so a positive value means f is concave at tau. For A = 2, C = 1 and
  // tau = 4 it is 0.125 + 0.0625 = 0.1875.
  if (wantDdf) *ddf = A / (t * t) + 0.5 * C / (t * s);
}

// Setting f' = 0 and writing u = 1/sqrt(tau) gives A u^2 + C u - B^2 = 0, whose positive root is J
// / (2A). For A = 2, B = 1 and C = 1 the root term is 3, J = 8 / (3 + 1) = 2, s = 2 and the mode
// is 4.
double full_Gspline_InvVar_mode(const double* pars) {
  const double A = pars[0], B = pars[1], C = pars[2];
  const double fourAB2 = 4 * A * B * B;
  const double root = std::sqrt(fourAB2 + C * C);
  // For C > 0 the difference root - C loses every digit once C^2 dwarfs 4AB^2.
  const double J = C > 0 ? fourAB2 / (root + C) : root - C;
  // The negated comparison also sends a NaN J to the no-mode result.
  if (!(J >= gsplineInvVarTiny)) return 0;
  const double s = 2 * A / J;
  return s * s;
}

double sample_Gspline_InvVar(const double& tau0, const double* pars, const int& truncation,
                             const int& overrelax, const int& margin, const char* routine) {
  const double A = pars[0], C = pars[2];
  double f0 = 0;
  full_Gspline_InvVar_logdens0(&tau0, &f0, pars, &truncation);
  // Subtracting an Exp(1) variate on the log scale equals multiplying the density at tau0 by a
  // uniform, which gives the height of the slice.
  const double z = f0 - Rf_rexp(1.0);

  // The mode formula and the curvature below need A > 0. Under the uniform prior N = 3 gives A = 0
  // and stops here, while N = 4 gives 0.5 and passes.
  if (A <= 0)
    errorRf(1,
            "Trap in mcmc_Random: %s(). Zeta parameter for scale update <= 1. Is your sample "
            "size > 2?",
            routine);
  const double mode = full_Gspline_InvVar_mode(pars);
  if (mode <= 0)
    errorRf(1, "Trap in mcmc_Random: %s(). Cannot allocate mode of the full conditional.",
            routine);

  double interval[2], gInterval[2];
  // left and right are references into interval, so each change to them reaches the samplers
  // below.
  double& left = interval[0];
  double& right = interval[1];

  // Start two curvature standard deviations beyond the mode, or at tau0 when
  // that lies further out: a start at or near the mode has a slope of about 0,
  // whose Newton step can leave the support.
  right = std::max(tau0,
                   mode + 2 / std::sqrt(A / (mode * mode) + C / (2 * mode * std::sqrt(mode))));
  sliceEnd(&right, &z, pars, &truncation, tau0, mode, margin, routine);

  left = mode / 2;
  double fLeft = 0;
  full_Gspline_InvVar_logdens0(&left, &fLeft, pars, &truncation);
  // Halving goes on until the point falls out of the slice. With A = 2, B = 1, C = 1, mode 4 and z
  // = 0.5, left = 2 has f = 1.21 and is halved; left = 1 has f = 0 and stops the loop. Under
  // truncation a point at or below the limit has f = -Inf, which also ends it.
  while (left > leftFloor && fLeft >= z) {
    left /= 2;
    full_Gspline_InvVar_logdens0(&left, &fLeft, pars, &truncation);
  }
  if (truncation && left <= pars[3]) {
    // The limit bounds the slice: a solve from there would start at a log
    // density of minus infinity.
    left = pars[3];
  } else if (left > leftFloor) {
    // Refines the end from the point just found outside the slice. A left at or below leftFloor
    // skips this and serves as the end itself.
    sliceEnd(&left, &z, pars, &truncation, tau0, mode, margin, routine);
  }

  if (truncation) {
    // An interval wholly at or below the limit leaves nothing valid to move
    // to (the density is 0 there): the current value stays.
    if (pars[3] >= right) return tau0;
    // The Newton solve ignores where the limit lies between its start and the slice end, so its
    // result is raised here if needed.
    if (left < pars[3]) left = pars[3];
  }

  double tau1 = tau0;
  // The overrelaxed move needs just the interval, while the ordinary draw also takes the log
  // density at both ends, evaluated after the ends are final.
  if (overrelax) {
    ss_exact_overrelax(&tau1, interval, &tau0, &z, full_Gspline_InvVar_logdens0, pars,
                       &truncation);
  } else {
    full_Gspline_InvVar_logdens0(&left, gInterval, pars, &truncation);
    full_Gspline_InvVar_logdens0(&right, gInterval + 1, pars, &truncation);
    ss_exact_sample(&tau1, interval, gInterval, &tau0, &z, full_Gspline_InvVar_logdens0, pars,
                    &truncation);
  }
  return tau1;
}

void gspline_residual_means(double* rbar, const int& bivariate, const MatrixRect<int>* alloc,
                            const double* const* knotsScaled, const int* K,
                            const MatrixRect<double>* Theta, const int& nTheta, const int& N) {
  const int* r = alloc->aP();
  const double* b = Theta->aP();
  const int L0 = 2 * K[0] + 1;
  for (int m = 0; m < nTheta; m++) {
    const double* knot = knotsScaled[m];
    double sum = 0;
    for (int k = 0; k < N; k++)
      sum += b[k * nTheta + m] - knot[gspline_knot_position(r, k, m, bivariate, K[0], L0)];
    // Without clusters the mean is set to 0 rather than 0/0.
    rbar[m] = N > 0 ? sum / N : 0.0;
  }
}

bool gspline_mean_prior(const int& prior_for_REMean, const char* routine) {
  switch (prior_for_REMean) {
    case 0:
      return false;
    case 1:
      return true;
    default:
      Host::printErr("prior_for_REMean = %d\n", prior_for_REMean);
      errorRf(1,
              "Error in mcmc_Random: %s(). Update is not implemented for required "
              "prior_for_REMean",
              routine);
  }
}

void gspline_mean_draw(double* REMean, MatrixRect<double>* rhs, MatrixRect<double>* z,
                       MatrixLT<double>* Q, const int& bivariate, const double* ThetaBar,
                       const double* invsigma2Scaled, const double* priorWMean,
                       const double* priorInvVar, const int& nTheta, const int& N) {
  static const bool diagPrior = true;
  static const int one = 1;
  if (bivariate) {
    // D is a packed lower triangle of order 2, so the middle element is the off-diagonal one; the
    // margins are independent given the allocations.
    const double D[3] = {invsigma2Scaled[0], 0.0, invsigma2Scaled[1]};
    mcmc_common::update_norm_mean1(REMean, Q, z, rhs, ThetaBar, D, priorWMean, priorInvVar,
                                   diagPrior, N, nTheta, "mcmc_Random::updateMeanRE2");
    return;
  }
  // Each margin is a problem of dimension one and overwrites the same scratch, so nothing in Q, z
  // or rhs carries over between margins.
  for (int m = 0; m < nTheta; m++)
    mcmc_common::update_norm_mean1(REMean + m, Q, z, rhs, ThetaBar + m, invsigma2Scaled + m,
                                   priorWMean + m, priorInvVar + m, diagPrior, N, one,
                                   "mcmc_Random::updateMeanRE2");
}

void requireGsplineDimension(const GsplineRE& g, const int& nTheta, const char* routine) {
  if (nTheta == g.dim()) return;
  Host::printErr("nTheta=%d,  G-spline dimension=%d\n", nTheta, g.dim());
  errorRf(1, "Error in %s(). Not implemented for this dimension.", routine);
}

void updateMeanRE2(MatrixRect<double>* REMean, MatrixRect<double>* ThetaBar,
                   MatrixRect<double>* rhs, MatrixRect<double>* z, MatrixLT<double>* Q,
                   const MatrixRect<double>* Theta, const MatrixRect<double>* REMeanPriorWMean,
                   const MatrixRect<double>* REMeanPriorInvVar, const int& prior_for_REMean,
                   const GsplineRE* gspline, const MatrixRect<int>* alloc, const int& nTheta,
                   const int& N) {
  static const char* const routine = "updateMeanRE2";
  requireGsplineDimension(*gspline, nTheta, "mcmc_Random: updateMeanRE2");
  // Prior code 0 leaves before ThetaBar is written, so ThetaBar then keeps its earlier content.
  if (!gspline_mean_prior(prior_for_REMean, routine)) return;
  const int bivariate = gspline->dim() == 2;
  const double* knotsScaled[2] = {gspline->knotsScaled(0),
                                  bivariate ? gspline->knotsScaled(1) : nullptr};
  gspline_residual_means(ThetaBar->aP(), bivariate, alloc, knotsScaled, gspline->K(), Theta,
                         nTheta, N);
  gspline_mean_draw(REMean->aP(), rhs, z, Q, bivariate, ThetaBar->aP(),
                    gspline->invsigma2Scaled(), REMeanPriorWMean->aP(),
                    REMeanPriorInvVar->aP(), nTheta, N);
}

void updateInvVarRE2(MatrixLT<double>* REInvVar, MatrixLT<double>* REInvVarL,
                     MatrixLT<double>* REVar, GsplineRE* gspline, MatrixRect<double>* pars,
                     const MatrixRect<double>* Theta, const MatrixRect<double>* REMean,
                     const MatrixRect<double>* REInvVarPriorDF,
                     const MatrixLT<double>* REInvVarPriorInvScale, const int& prior,
                     const MatrixRect<int>* alloc, const int& nTheta, const int& N,
                     const int& overrelax) {
  static const char* const routine = "updateInvVarRE2";
  requireGsplineDimension(*gspline, nTheta, "mcmc_Random: updateInvVarRE2");
  int truncation = 0;
  switch (prior) {
    case 1:
      errorRf(1, "Error in mcmc_Random: %s. Not implemented for _Wishart prior.", routine);
    case 2:
      truncation = 1;
      break;
    case 3:
      truncation = 0;
      break;
    default:
      return;
  }
  const int bivariate = gspline->dim() == 2;
  const double* knots[2] = {gspline->knots(0), bivariate ? gspline->knots(1) : nullptr};
  // Parameters of both margins are gathered before the first draw, from the unscaled knots and the
  // unscaled invsigma2. The limits or rates are read from the first nTheta elements of
  // REInvVarPriorInvScale, not from its diagonal positions.
  full_Gspline_InvVar_pars(pars->aP(), bivariate, alloc, knots, gspline->K(),
                           gspline->invsigma2(), Theta, nTheta, N, REMean->aP(), prior,
                           REInvVarPriorDF->aP(), REInvVarPriorInvScale->aP());
  const int* diagI = REInvVar->diagIP();
  for (int m = 0; m < nTheta; m++) {
    const int d = diagI[m];
    const double t = sample_Gspline_InvVar(REInvVar->aP()[d], pars->aP() + 4 * m, truncation,
                                           overrelax, m, routine);
    // The three diagonals and the G-spline scaling must change together: t = 4 stores 4, 2 and
    // 0.25. Off-diagonal elements are not touched.
    REInvVar->aP()[d] = t;
    REInvVarL->aP()[d] = std::sqrt(t);
    REVar->aP()[d] = 1 / t;
    // Later mean and cluster updates read the scaled knots, so leaving this out would pair the new
    // precision with knots scaled by the old one.
    gspline->rescaleMargin(m, t);
  }
}

}  // namespace mcmc_Random
