// G-spline generators and discrete samplers. None of them allocates.
#ifndef MORVEX_GSPLINE_RANDOM2_H
#define MORVEX_GSPLINE_RANDOM2_H

namespace Random {

// One shape, rate and limit serve all n draws; rate is inverted to a scale, so it must not be
// zero.
void rltruncGamma(double* x, const double* shape, const double* rate,
                  const double* limit, const int* n);

// Returns the smallest i with u <= cumw[i], or last if there is none; cumw must be non-decreasing.
int findIndex(double u, int first, int last, const double* cumw);

int findUniformIndex(double u, int first, int last, int n);

// A non-zero cumul says that w is already cumulative; otherwise w is overwritten with its running
// sums.
void discreteSampler2(int* sampled, double* w, const int* nw, const int* n,
                      const int* cumul);

void rGspline1(double* x, double* w, const int* n, const double* knots,
               const double* sigma, const int* nknots, const double* intercept,
               const double* scale, const int* logw);

// x takes n pairs, so 2 n doubles. With onlyNonZero set, ind is read as flags and both w and ind
// are overwritten.
void rBiGspline(double* x, double* w, int* ind, const int* n,
                const double* knots1, const double* knots2,
                const double* sigma1, const double* sigma2, const int* nknots1,
                const int* nknots, const double* intercept, const double* scale,
                const int* logw, const int* onlyNonZero);

}  // namespace Random

extern "C" {
void rGspline1R(double* x, double* w, int* n, double* knots, double* sigma,
                int* nknots, double* intercept, double* scale, int* logw);

void rBiGsplineR(double* x, double* w, int* ind, int* n, double* knots1,
                 double* knots2, double* sigma1, double* sigma2, int* nknots1,
                 int* nknots, double* intercept, double* scale, int* logw,
                 int* onlyNonZero);
}

#endif
