// Posterior summaries of a bivariate G-spline density: the joint density on a
// two-dimensional grid and both marginal densities, per used iteration, their
// means and pointwise quantiles. Components are numbered j = j0 + K0 j1; the
// joint values of the grid stand at i0 + ngrid[0] i1.
#ifndef MORVEX_ENTRY_SUMMARY_BIGSPLINE_H
#define MORVEX_ENTRY_SUMMARY_BIGSPLINE_H

namespace BiGsplineDensity {

// One parameter set; the arguments of the entry eval_BiGspline.
void eval_BiGspline(double* aveJoint, double* aveMargin0, double* aveMargin1,
                    double* densJoint, double* densMargin0, double* densMargin1, double* w,
                    double* w0, double* w1, double* knotsScaled0, double* knotsScaled1,
                    double* sigmaScaled0, double* sigmaScaled1, const int* ind,
                    const double* grid0, const double* grid1, const int* ngrid,
                    const int* standard, const double* knots0, const double* knots1,
                    const double* sigma0, const double* sigma1, const int* nknots,
                    const double* intcpt, const double* scale, const int* logw,
                    const char* where);

}  // namespace BiGsplineDensity

extern "C" {
void eval_BiGspline(double* aveJoint, double* aveMargin0, double* aveMargin1,
                    double* densJoint, double* densMargin0, double* densMargin1, double* w,
                    double* w0, double* w1, double* knotsScaled0, double* knotsScaled1,
                    double* sigmaScaled0, double* sigmaScaled1, int* ind, double* grid0,
                    double* grid1, int* ngrid, int* standard, double* knots0, double* knots1,
                    double* sigma0, double* sigma1, int* nknots, double* intcpt, double* scale,
                    int* logw);

void summary_BiGspline(double* densJoint, double* densMargin0, double* densMargin1,
                       double* aveJoint, double* aveMargin0, double* aveMargin1,
                       double* quantProb, int* nquant, int* storeAll, double* grid0,
                       double* grid1, int* ngrid, int* standard, double* knots0,
                       double* knots1, double* sigma0, double* sigma1, int* nknots,
                       double* intcptSample, double* scaleSample, int* niter, char** wPath,
                       char** indPath, int* skip, int* by, int* logw, int* onlyNonZero,
                       int* nwrite, int* err);
}

#endif
