// Component allocations of a bivariate G-spline: drawing them given the
// random effects, counting them, and converting between component numbers
// c = (i1 + K1) + L1 (i2 + K2) and the callers' pairs of knot indices.
#ifndef MORVEX_GSPLINE_UTIL_BIGSPLINE2_H
#define MORVEX_GSPLINE_UTIL_BIGSPLINE2_H

#include "core/MatrixRect.h"
#include "gspline/BiGspline2.h"

namespace util_BiGspline2 {

// Draws the component of each of the N clusters (random effects at b[2i],
// b[2i + 1], centred by mean) and recounts mixtureN (T counts). A cluster
// with a single candidate component takes it without a random number.
void updateAllocBi(int* alloc, int* mixtureN, BiGspline2* gspline, const double* b,
                   const double* mean, const int& N);

// Adds one to the count of every allocated component (counts not cleared).
void alloc2mixtureNBi(int* mixtureN, const int* alloc, const int& /*unused*/, const int& N);

// 1 x N component numbers from N pairs of knot indices (0 x 0 for N = 0);
// a pair outside -K..K of its margin is an error.
void array2allocBi(MatrixRect<int>* alloc, const int* pairs, const int* K, const int& N);

// The allocations as pairs of knot indices.
void alloc2arrayBi(int* pairs, const MatrixRect<int>* alloc, const int* K, const int& N);

}  // namespace util_BiGspline2

#endif
