/*
 * Evaluates a mixture of products of two normal densities on a two-dimensional grid, together with
 * its two margins. The evaluator reduces the joint weights to weights per margin, maps both grid
 * axes through a Margin and adds the resulting densities to running sums. The sampling entry calls
 * it once per used iteration with weights read from file, then divides the sums by the number of
 * iterations and passes the stored densities on for quantiles. The evaluator overwrites the weight
 * buffer, so the buffer is refilled before the next call. Both entries do their work inside an
 * EntryFrame wrapper.
 */
#include "entry/summary_BiGspline.h"

#include <R.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "core/In_Output.h"
#include "core/argCheck.h"
#include "core/entryFrame.h"
#include "core/hostGuard.h"
#include "core/returnR.h"
#include "core/summary_BiGsplineA.h"
#include "core/summary_Gspline1A.h"
#include "entry/Quantile2.h"
#include "entry/predict_common.h"
#include "entry/summary_Gspline1.h"

namespace BiGsplineDensity {

namespace {
const char* const kEvalWhere = "Error in summary_BiGspline: eval_BiGspline. ";
const char* const kSummary = "Error in summary_BiGspline: summary_BiGspline(). ";

// Per margin: the linear map of the grid (x -> a x + c) and the component
// locations and spreads the mixture is evaluated with.
struct Margin {
  // A grid value g is evaluated at a*g + c. The density in units of g then needs the factor a,
  // which margin() hands back separately through its factor argument.
  double a, c;
  // Borrowed pointers: they refer either to the caller's knots and sigma or to its scaled buffers,
  // so those arrays must outlive the Margin.
  const double* mu;
  const double* s;
};

// Standardised, the grid is stretched to the mixture's own mean and standard deviation and the raw
// knots serve as they are. Otherwise knots and spreads are scaled into the caller's buffers and
// the grid is shifted by the intercept. w must already hold plain weights with total W, not logs.
Margin margin(const double* w, double W, const double* knots, const double* sigma, int K,
              bool standard, double intcpt, double scale, double* knotsScaled,
              double* sigmaScaled, double* factor, const char* where) {
  if (standard) {
    double m, v;
    Gspline1Density::moments(&m, &v, w, W, knots, sigma, K);
    // The negated comparison rejects NaN as well as zero, before the square root is taken.
    if (!(v > 0)) errorRf(1, "%sVariance of the G-spline is not positive", where);
    const double s = std::sqrt(v);
    *factor = s;
    // With s = 2 and m = 1 the grid value 0 is evaluated at 1 and the value 1 at 3; the factor 2
    // turns the result back into a density per grid unit.
    return Margin{s, m, knots, sigma};
  }
  for (int j = 0; j < K; j++) {
    knotsScaled[j] = scale * knots[j];
    sigmaScaled[j] = scale * sigma[j];
  }
  *factor = 1;
  // With intcpt = 10, scale = 2 and a knot at 1, the grid value 12 maps to 2, which is the scaled
  // knot and so the peak of that component.
  return Margin{1, -intcpt, knotsScaled, sigmaScaled};
}
}  // namespace

void eval_BiGspline(double* aveJoint, double* aveMargin0, double* aveMargin1,
                    double* densJoint, double* densMargin0, double* densMargin1, double* w,
                    double* w0, double* w1, double* knotsScaled0, double* knotsScaled1,
                    double* sigmaScaled0, double* sigmaScaled1, const int* ind,
                    const double* grid0, const double* grid1, const int* ngrid,
                    const int* standard, const double* knots0, const double* knots1,
                    const double* sigma0, const double* sigma1, const int* nknots,
                    const double* intcpt, const double* scale, const int* logw,
                    const char* where) {
  const int K0 = nknots[0], K1 = nknots[1], total = K0 * K1;
  // Has to come before the marginal sums: it rewrites w in place, turning logs into plain weights
  // and unused components into 0, so the loops below can add without looking at ind.
  const double W = Gspline1Density::weights(w, ind, total, *logw != 0, where);
  for (int j0 = 0; j0 < K0; j0++) w0[j0] = 0;
  for (int j1 = 0; j1 < K1; j1++) w1[j1] = 0;
  for (int j1 = 0; j1 < K1; j1++)
    for (int j0 = 0; j0 < K0; j0++) {
      // For K0 = K1 = 2 and w = 1, 2, 3, 4 this gives w0 = 4, 6 and w1 = 3, 7. Both add up to 10,
      // which is why one total W serves the joint and the marginal densities.
      w0[j0] += w[j0 + K0 * j1];
      w1[j1] += w[j0 + K0 * j1];
    }
  double f0, f1;
  const Margin M0 = margin(w0, W, knots0, sigma0, K0, *standard != 0, intcpt[0], scale[0],
                           knotsScaled0, sigmaScaled0, &f0, where);
  const Margin M1 = margin(w1, W, knots1, sigma1, K1, *standard != 0, intcpt[1], scale[1],
                           knotsScaled1, sigmaScaled1, &f1, where);
  // The spreads become divisors in the loops below, so they are checked before the first grid
  // point is evaluated.
  Gspline1Density::checkScale(sigma0, K0, scale[0], *standard != 0, where);
  Gspline1Density::checkScale(sigma1, K1, scale[1], *standard != 0, where);

  const int G0 = ngrid[0], G1 = ngrid[1];
  // The two normal constants 1/sqrt(2 pi) multiply to 1/(2 pi). Like the grid factors they do not
  // depend on the component, so they are applied once, outside the sum.
  const double cJoint = f0 * f1 * Gspline1Density::kInv2Pi;
  for (int i1 = 0; i1 < G1; i1++) {
    const double x1 = M1.a * grid1[i1] + M1.c;
    for (int i0 = 0; i0 < G0; i0++) {
      const double x0 = M0.a * grid0[i0] + M0.c;
      double sum = 0;
      for (int j1 = 0; j1 < K1; j1++) {
        const double z1 = (x1 - M1.mu[j1]) / M1.s[j1];
        const double e1 = -0.5 * z1 * z1;
        if (e1 < -115) continue;  // the joint exponent is lower still
        for (int j0 = 0; j0 < K0; j0++) {
          const double wj = w[j0 + K0 * j1];
          if (wj == 0) continue;
          const double z0 = (x0 - M0.mu[j0]) / M0.s[j0];
          const double e = e1 - 0.5 * z0 * z0;
          // Terms below exp(-115), about 1e-50, are dropped. The spreads divide inside the sum
          // because they may differ between components.
          if (e >= -115) sum += wj * std::exp(e) / (M0.s[j0] * M1.s[j1]);
        }
      }
      // Widened before the multiplication, so the offset is not formed in int.
      const long long at = i0 + static_cast<long long>(G0) * i1;
      densJoint[at] = sum / W * cJoint;
      // Adds to what the caller left there, so the sums must be zeroed before the first parameter
      // set and divided after the last.
      aveJoint[at] += densJoint[at];
    }
  }
  // mixture() leaves out the normal constant and the grid factor; the loops below apply both
  // before the values enter the sums.
  Gspline1Density::mixture(densMargin0, grid0, G0, M0.a, M0.c, w0, W, M0.mu, M0.s, K0);
  Gspline1Density::mixture(densMargin1, grid1, G1, M1.a, M1.c, w1, W, M1.mu, M1.s, K1);
  for (int i = 0; i < G0; i++) {
    densMargin0[i] *= f0 * Gspline1Density::kInvSqrt2Pi;
    aveMargin0[i] += densMargin0[i];
  }
  for (int i = 0; i < G1; i++) {
    densMargin1[i] *= f1 * Gspline1Density::kInvSqrt2Pi;
    aveMargin1[i] += densMargin1[i];
  }
}

}  // namespace BiGsplineDensity

namespace {

// A grid of 0 points passes here, which suits a single evaluation: its loops then do nothing. The
// product of the knot counts is checked before the evaluator forms the same product in int.
void checkSizes(const argCheck::Entry& e, const int* ngrid, const int* nknots) {
  argCheck::atLeast(e, "the number of grid points of margin 0", ngrid[0], 0, "ngrid[1]");
  argCheck::atLeast(e, "the number of grid points of margin 1", ngrid[1], 0, "ngrid[2]");
  argCheck::lengthsFit(
      e, {{"the number of joint grid points", argCheck::product({ngrid[0], ngrid[1]}), "ngrid"},
          {"the number of components nknots[1]*nknots[2]",
           argCheck::product({nknots[0], nknots[1]}), "nknots"}});
}

}  // namespace

extern "C" {

// raiseHostError is called after the lambda has returned, so objects local to the evaluation are
// already destroyed by then. The ave arrays are added to, not reset.
void eval_BiGspline(double* aveJoint, double* aveMargin0, double* aveMargin1,
                    double* densJoint, double* densMargin0, double* densMargin1, double* w,
                    double* w0, double* w1, double* knotsScaled0, double* knotsScaled1,
                    double* sigmaScaled0, double* sigmaScaled1, int* ind, double* grid0,
                    double* grid1, int* ngrid, int* standard, double* knots0, double* knots1,
                    double* sigma0, double* sigma1, int* nknots, double* intcpt, double* scale,
                    int* logw) {
  if (EntryFrame::run(EntryFrame::noRandom, [&] {
        const argCheck::Entry e = argCheck::Entry::plain(BiGsplineDensity::kEvalWhere);
        argCheck::atLeast(e, "the number of knots of margin 0", nknots[0], 1, "nknots[1]");
        argCheck::atLeast(e, "the number of knots of margin 1", nknots[1], 1, "nknots[2]");
        checkSizes(e, ngrid, nknots);
        BiGsplineDensity::eval_BiGspline(
            aveJoint, aveMargin0, aveMargin1, densJoint, densMargin0, densMargin1, w, w0, w1,
            knotsScaled0, knotsScaled1, sigmaScaled0, sigmaScaled1, ind, grid0, grid1, ngrid,
            standard, knots0, knots1, sigma0, sigma1, nknots, intcpt, scale, logw,
            BiGsplineDensity::kEvalWhere);
      }))
    EntryFrame::raiseHostError();
}

// Validates the arguments, allocates the work buffers, then reads and evaluates one weight row per
// iteration before averaging. Intercepts and scales come from memory while the weights come from
// files, so iteration k must mean the same draw in both.
void summary_BiGspline(double* densJoint, double* densMargin0, double* densMargin1,
                       double* aveJoint, double* aveMargin0, double* aveMargin1,
                       double* quantProb, int* nquant, int* storeAll, double* grid0,
                       double* grid1, int* ngrid, int* standard, double* knots0,
                       double* knots1, double* sigma0, double* sigma1, int* nknots,
                       double* intcptSample, double* scaleSample, int* niter, char** wPath,
                       char** indPath, int* skip, int* by, int* logw, int* onlyNonZero,
                       int* nwrite, int* err) {
  EntryFrame::withFlag(err, EntryFrame::noRandom, 0, [&] {
    using BiGsplineDensity::kSummary;
    predict_common::checkReading(kSummary, *niter, *skip, *by);
    if (nknots[0] < 1 || nknots[1] < 1) {
      Host::printErr("nknots[0]=%d,  nknots[1]=%d\n", nknots[0], nknots[1]);
      errorRf(1, "%snknots must be positive", kSummary);
    }
    for (int j = 0; j < nknots[0]; j++)
      if (!(sigma0[j] > 0)) {
        Host::printErr("sigma0[%d]=%g\n", j, sigma0[j]);
        errorRf(1, "%ssigma must be positive", kSummary);
      }
    for (int j = 0; j < nknots[1]; j++)
      if (!(sigma1[j] > 0)) {
        Host::printErr("sigma1[%d]=%g\n", j, sigma1[j]);
        errorRf(1, "%ssigma must be positive", kSummary);
      }
    const argCheck::Entry e = argCheck::Entry::plain(kSummary);
    checkSizes(e, ngrid, nknots);
    // Stricter than checkSizes, which lets an empty grid through.
    argCheck::atLeast(e, "the number of grid points of margin 0", ngrid[0], 1, "ngrid[1]");
    argCheck::atLeast(e, "the number of grid points of margin 1", ngrid[1], 1, "ngrid[2]");
    argCheck::atLeast(e, "the number of quantiles", *nquant, 0, "nquant");
    argCheck::atLeast(e, "the progress interval", *nwrite, 1, "nwrite");
    const long long GJ = argCheck::product({ngrid[0], ngrid[1]});
    argCheck::lengthsFit(
        e, {{"the length niter*ngrid[1]*ngrid[2] of densJoint",
             argCheck::product({*niter, GJ}), "niter"},
            {"the length ngrid[1]*ngrid[2]*(1 + nquant) of aveJoint",
             argCheck::product({GJ, 1LL + *nquant}), "nquant"}});

    const int K0 = nknots[0], K1 = nknots[1], total = K0 * K1;
    std::vector<double> w, w0, w1, ks0, ks1, ss0, ss1;
    std::vector<int> ind;
    try {
      w.assign(total, 0.0);
      w0.assign(K0, 0.0);
      w1.assign(K1, 0.0);
      ks0.assign(K0, 0.0);
      ks1.assign(K1, 0.0);
      ss0.assign(K0, 0.0);
      ss1.assign(K1, 0.0);
      // Stays at 1 when onlyNonZero is off, so that the evaluator then treats the whole weight row
      // as used.
      ind.assign(total, 1);
    } catch (const std::bad_alloc&) {
      errorRf(99, "Not enough memory available in summary_BiGspline: summary_BiGspline().");
    }
    // indPath is dereferenced only when onlyNonZero is set.
    const std::string wP = *wPath, indP = *onlyNonZero ? *indPath : "";
    std::ifstream wFile, indFile;
    In_Output::open_File_toRead(wFile, wP, *skip);
    if (*onlyNonZero) In_Output::open_File_toRead(indFile, indP, *skip);
    const long long G0 = ngrid[0], G1 = ngrid[1];
    for (long long i = 0; i < GJ; i++) aveJoint[i] = 0;
    for (long long i = 0; i < G0; i++) aveMargin0[i] = 0;
    for (long long i = 0; i < G1; i++) aveMargin1[i] = 0;
    // Quantiles need the densities of all iterations, so asking for them forces storage even when
    // storeAll is 0.
    const bool keep = *storeAll || *nquant;
    const int every = *nwrite < *niter ? *nwrite : *niter;
    int backs = 0;
    for (int k = 0; k < *niter; k++) {
      // The initial skip was handed over on opening, so the first read skips nothing more. With by
      // = 5 later reads pass over 4 rows and use the fifth.
      const int skiprows = k == 0 ? 0 : *by - 1;
      if (*onlyNonZero) {
        int nNonzero = 0;
        summary_BiGsplineA::readWeightsFromFilesBi(&nNonzero, ind.data(), w.data(), skiprows, k,
                                                   &total, indFile, indP, wFile, wP);
      } else {
        summary_Gspline1A::readWeightsFromFiles1(w.data(), skiprows, k, &total, wFile, wP);
      }
      // Without storage each iteration overwrites the first block, and the dens arrays end up
      // holding the last iteration alone.
      const long long kk = keep ? k : 0;
      // Intercepts and scales are stored in pairs, margin 0 then margin 1, hence the offset 2 * k.
      BiGsplineDensity::eval_BiGspline(
          aveJoint, aveMargin0, aveMargin1, densJoint + kk * GJ, densMargin0 + kk * G0,
          densMargin1 + kk * G1, w.data(), w0.data(), w1.data(), ks0.data(), ks1.data(),
          ss0.data(), ss1.data(), ind.data(), grid0, grid1, ngrid, standard, knots0, knots1,
          sigma0, sigma1, nknots, intcptSample + 2 * k, scaleSample + 2 * k, logw,
          BiGsplineDensity::kEvalWhere);
      if (k == 0)
        Host::print("Values evaluated: ");
      else
        predict_common::print_iter_info2(backs, k, every, *niter);
    }
    Host::print("\n");
    struct Part {
      double* ave;
      double* dens;
      long long G;
      const char* title;
    };
    const Part parts[] = {
        {aveJoint, densJoint, GJ, "Computing quantiles of the joint G-spline\n"},
        {aveMargin0, densMargin0, G0, "Computing quantiles of the marginal G-spline (margin 0)\n"},
        {aveMargin1, densMargin1, G1, "Computing quantiles of the marginal G-spline (margin 1)\n"}};
    for (const Part& part : parts) {
      for (long long i = 0; i < part.G; i++) part.ave[i] /= *niter;
      if (*nquant) {
        Host::print("%s", part.title);
        // The quantiles go right behind the G means in the same array, which is why it needs G *
        // (1 + nquant) places.
        Quantile2::quantile(part.ave + part.G, part.dens, static_cast<int>(part.G), *niter,
                            quantProb, *nquant);
      }
    }
  });
}

}  // extern "C"
