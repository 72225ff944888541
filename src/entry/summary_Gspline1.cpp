/*
 * Evaluates a univariate normal mixture on a grid and averages it over a sample of parameter sets.
 * The helpers work in a fixed order: weights() turns the raw row into plain weights and their
 * total, moments() or the scaling step fixes the grid mapping, checkScale() guards the divisors,
 * and mixture() sums the components without the normal constant. The bivariate summary uses the
 * same helpers. The sampling entry reads one weight row per iteration, lets the evaluator add to
 * the running sum and forms means and quantiles at the end.
 */
#include "entry/summary_Gspline1.h"

#include <R.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "core/In_Output.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/guardedExp.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "core/summary_Gspline1A.h"
#include "entry/Quantile2.h"
#include "entry/predict_common.h"

namespace Gspline1Density {

namespace {
const char* const kEvalWhere = "Error in summary_Gspline1: eval_Gspline1. ";
const char* const kSummary = "Error in summary_Gspline1: summary_Gspline1(). ";
}  // namespace

// Works in place, so w no longer holds logs afterwards and a second call with logw set would
// exponentiate twice. The weights are not normalised; callers divide by the returned total. Logs
// of -1000 and -1001 become exp(0) and exp(-1), where exponentiating them directly would underflow
// to 0.
double weights(double* w, const int* ind, int n, bool logw, const char* where) {
  double mx = R_NegInf;
  // A NaN fails the comparison and cannot become the maximum; it is caught in the loop below
  // instead.
  if (logw)
    for (int j = 0; j < n; j++)
      if ((!ind || ind[j]) && w[j] > mx) mx = w[j];
  double W = 0;
  bool bad = false;
  for (int j = 0; j < n; j++) {
    if (ind && !ind[j]) {
      w[j] = 0;
      continue;
    }
    // With an infinite maximum the shift would produce NaN from Inf - Inf, so ordinary entries
    // become 0 and only a real NaN is kept as one.
    if (logw) w[j] = R_finite(mx) ? guardedExp(w[j] - mx) : (std::isnan(w[j]) ? NAN : 0.0);
    if (std::isnan(w[j])) bad = true;
    W += w[j];
  }
  // The entries were set to 0 above, so without this the message would report a total of 0 rather
  // than infinity.
  if (logw && mx == R_PosInf) W = R_PosInf;
  if (bad || !(W > 0 && R_finite(W)))
    errorRf(1, "%sG-spline weights must have a positive finite total, got %g", where,
            bad ? NAN : W);
  return W;
}

// Needs plain weights, with W their total as returned by weights().
void moments(double* mean, double* var, const double* w, double W, const double* knots,
             const double* sigma, int n) {
  double m = 0;
  for (int j = 0; j < n; j++) m += w[j] * knots[j];
  m /= W;
  double v = 0;
  for (int j = 0; j < n; j++) {
    const double d = knots[j] - m;
    // The variance is the spread within components plus that between them. Knots -1 and 1 with
    // equal weights and sigma 0.5 give mean 0 and variance 0.25 + 1 = 1.25.
    v += w[j] * (sigma[j] * sigma[j] + d * d);
  }
  *mean = m;
  *var = v / W;
}

// The comparisons are negated so that NaN fails too. A standardised density does not use the
// scale, so its value is then ignored.
void checkScale(const double* sigma, int n, double scale, bool standard, const char* where) {
  for (int j = 0; j < n; j++)
    if (!(sigma[j] > 0))
      errorRf(1, "%sBasis standard deviation is not positive, sigma[%d]=%g", where, j, sigma[j]);
  if (!standard && !(scale > 0))
    errorRf(1, "%sScale of the G-spline is not positive, scale=%g", where, scale);
}

// The grid is mapped to the components' units instead of moving the components. W must be nonzero
// and the spreads positive; both are established by weights() and checkScale().
void mixture(double* dens, const double* grid, int ngrid, double a, double c,
             const double* w, double W, const double* mu, const double* s, int n) {
  for (int i = 0; i < ngrid; i++) {
    const double x = a * grid[i] + c;
    double sum = 0;
    for (int j = 0; j < n; j++) {
      if (w[j] == 0) continue;
      const double z = (x - mu[j]) / s[j];
      const double e = -0.5 * z * z;
      // The cut at -115 corresponds to a distance of about 15.2 spreads from the component's
      // location.
      if (e >= -115) sum += w[j] * std::exp(e) / s[j];
    }
    dens[i] = sum / W;
  }
}

// In the standardised case intcpt is not read and the scaled buffers stay untouched. In both cases
// dens is overwritten while ave is added to.
void eval_Gspline1(double* ave, double* dens, double* w, double* knotsScaled,
                   double* sigmaScaled, const double* grid, const int* ngrid,
                   const int* standard, const double* knots, const double* sigma,
                   const int* nknots, const double* intcpt, const double* scale,
                   const int* logw, const char* where) {
  const int K = *nknots;
  const double W = weights(w, nullptr, K, *logw != 0, where);
  if (*standard) {
    double m, v;
    moments(&m, &v, w, W, knots, sigma, K);
    if (!(v > 0)) errorRf(1, "%sVariance of the G-spline is not positive", where);
    checkScale(sigma, K, *scale, true, where);
    const double s = std::sqrt(v);
    mixture(dens, grid, *ngrid, s, m, w, W, knots, sigma, K);
    // The grid was stretched by s, so the density is multiplied by s to integrate to 1 over grid
    // units.
    for (int i = 0; i < *ngrid; i++) dens[i] *= s * kInvSqrt2Pi;
  } else {
    checkScale(sigma, K, *scale, false, where);
    for (int j = 0; j < K; j++) {
      knotsScaled[j] = *scale * knots[j];
      sigmaScaled[j] = *scale * sigma[j];
    }
    // The grid moves by -intcpt and the knots are scaled, so a component peaks at intcpt + scale *
    // knot. No extra factor is needed, since the scale already divides through sigmaScaled.
    mixture(dens, grid, *ngrid, 1, -*intcpt, w, W, knotsScaled, sigmaScaled, K);
    for (int i = 0; i < *ngrid; i++) dens[i] *= kInvSqrt2Pi;
  }
  for (int i = 0; i < *ngrid; i++) ave[i] += dens[i];
}

}  // namespace Gspline1Density

extern "C" {

// One parameter set straight from the host; an empty grid is accepted, but at least one component
// is required. The caller supplies the work buffers and the starting values of ave.
void eval_Gspline1(double* ave, double* dens, double* w, double* knotsScaled,
                   double* sigmaScaled, double* grid, int* ngrid, int* standard,
                   double* knots, double* sigma, int* nknots, double* intcpt, double* scale,
                   int* logw) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        const argCheck::Entry e = argCheck::Entry::plain(Gspline1Density::kEvalWhere);
        argCheck::atLeast(e, "the number of grid points", *ngrid, 0, "ngrid");
        argCheck::atLeast(e, "the number of components", *nknots, 1, "nknots");
        Gspline1Density::eval_Gspline1(ave, dens, w, knotsScaled, sigmaScaled, grid, ngrid,
                                        standard, knots, sigma, nknots, intcpt, scale, logw,
                                        Gspline1Density::kEvalWhere);
      }))
    EntryFrame::raiseHostError();
}

// Arguments are validated before the file is opened or densMean is cleared. The arrays
// intcptSample and scaleSample hold one value per used iteration, already matched to the rows
// picked by skip and by.
void summary_Gspline1(double* dens, double* densMean, double* quantProb, int* nquant,
                      int* storeAll, double* grid, int* ngrid, int* standard, double* knots,
                      double* sigma, int* nknots, double* intcptSample, double* scaleSample,
                      int* niter, char** wPath, int* skip, int* by, int* logw, int* nwrite,
                      int* err) {
  EntryFrame::withFlag(err, EntryFrame::noRandom, 0, [&] {
    using Gspline1Density::kSummary;
    predict_common::checkReading(kSummary, *niter, *skip, *by);
    if (*nknots < 1) {
      Host::printErr("nknots=%d\n", *nknots);
      errorRf(1, "%snknots must be positive", kSummary);
    }
    for (int j = 0; j < *nknots; j++)
      if (!(sigma[j] > 0)) {
        Host::printErr("sigma[%d]=%g\n", j, sigma[j]);
        errorRf(1, "%ssigma must be positive", kSummary);
      }
    const argCheck::Entry e = argCheck::Entry::plain(kSummary);
    argCheck::atLeast(e, "the number of grid points", *ngrid, 1, "ngrid");
    argCheck::atLeast(e, "the number of quantiles", *nquant, 0, "nquant");
    argCheck::atLeast(e, "the progress interval", *nwrite, 1, "nwrite");
    argCheck::lengthsFit(
        e, {{"the length niter*ngrid of dens", argCheck::product({*niter, *ngrid}), "niter"},
            {"the length ngrid*(1 + nquant) of densMean",
             argCheck::product({*ngrid, 1LL + *nquant}), "nquant"}});

    // Allocated once and reused; the weights are read anew for each iteration because the
    // evaluator overwrites them.
    std::vector<double> w, knotsScaled, sigmaScaled;
    try {
      w.assign(*nknots, 0.0);
      knotsScaled.assign(*nknots, 0.0);
      sigmaScaled.assign(*nknots, 0.0);
    } catch (const std::bad_alloc&) {
      errorRf(99, "Not enough memory available in summary_Gspline1: summary_Gspline1().");
    }
    const std::string path = *wPath;
    std::ifstream file;
    In_Output::open_File_toRead(file, path, *skip);
    const long long G = *ngrid;
    for (long long i = 0; i < G; i++) densMean[i] = 0;
    // Quantiles require the whole sample, so dens must then have room for niter * ngrid values;
    // otherwise the first ngrid places are reused.
    const bool keep = *storeAll || *nquant;
    const int every = *nwrite < *niter ? *nwrite : *niter;
    int backs = 0;
    for (int k = 0; k < *niter; k++) {
      // For by = 3 the first row read is followed by two skipped rows, then the next one used.
      const int skiprows = k == 0 ? 0 : *by - 1;
      summary_Gspline1A::readWeightsFromFiles1(w.data(), skiprows, k, nknots, file, path);
      Gspline1Density::eval_Gspline1(densMean, dens + (keep ? k * G : 0), w.data(),
                                      knotsScaled.data(), sigmaScaled.data(), grid, ngrid,
                                      standard, knots, sigma, nknots, intcptSample + k,
                                      scaleSample + k, logw, Gspline1Density::kEvalWhere);
      if (k == 0)
        Host::print("Values evaluated: ");
      else
        predict_common::print_iter_info2(backs, k, every, *niter);
    }
    Host::print("\n");
    // The evaluator left sums here; dividing by niter gives the means. The quantiles follow from
    // position G on.
    for (long long i = 0; i < G; i++) densMean[i] /= *niter;
    if (*nquant) {
      Host::print("Computing quantiles\n");
      Quantile2::quantile(densMean + G, dens, *ngrid, *niter, quantProb, *nquant);
    }
  });
}

}  // extern "C"
