// Component allocations of G-spline random effects: the allocation draw of
// the univariate G-spline and the conversions between allocations, arrays
// and component counts. Allocations are knot indices in -K..K, _dim per
// random effect; counts are one 1 x (2K + 1) matrix per margin (entry j + K
// counts knot j).
#ifndef MORVEX_GSPLINE_UTIL_GSPLINE2_H
#define MORVEX_GSPLINE_UTIL_GSPLINE2_H

#include "core/MatrixRect.h"

class Gspline2;

namespace util_Gspline2 {

// Draws the allocation of each of the N random effects b (_dim each, centred
// at mean) given the weights, writes it to alloc and recounts mixtureN. Uses
// the object's scratch; one uniform per random effect and margin with more
// than one candidate component, none otherwise.
void updateAlloc1(int* alloc, MatrixRect<int>* mixtureN, Gspline2* gspline, const double* b,
                  const double* mean, const int& N);

void alloc2mixtureN(MatrixRect<int>* mixtureN, const int* alloc, const int* K, const int& dim,
                    const int& N);

// dim x N matrix of the allocations in a (0 x 0 when dim or N is 0); a value
// outside -K..K of its margin is refused before alloc changes.
void array2alloc(MatrixRect<int>* alloc, const int* a, const int* K, const int& dim,
                 const int& N);

void alloc2array(int* a, const MatrixRect<int>* alloc, const int* K, const int& dim,
                 const int& N);

}  // namespace util_Gspline2

#endif
