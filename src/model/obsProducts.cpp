/*
 * Walks the columns of X and V in step and forms three outer products per observation, handing the
 * arrays over only once all are filled.
 */
#include "model/obsProducts.h"

#include <utility>

namespace obsProducts {

void make(std::unique_ptr<MatrixLT<double>[]>* XXt, std::unique_ptr<MatrixLT<double>[]>* VVt,
          std::unique_ptr<MatrixRect<double>[]>* XVt, const double* X, const double* V,
          const int& n, const int& p, const int& q, const char* outOfMemory) {
  // The arrays grow in locals and reach the caller by move at the end, replacing whatever the
  // caller's pointers owned before.
  std::unique_ptr<MatrixLT<double>[]> xx = newArray<MatrixLT<double>>(n, outOfMemory);
  std::unique_ptr<MatrixLT<double>[]> vv = newArray<MatrixLT<double>>(n, outOfMemory);
  std::unique_ptr<MatrixRect<double>[]> xv = newArray<MatrixRect<double>>(n, outOfMemory);
  const int outer = 0;
  for (int i = 0; i < n; i++) {
    // Column i starts p * i values in: with p = 3, observation 2 begins at X[6].
    const double* x = X + p * i;
    const double* v = V + q * i;
    xx[i] = MatrixLT<double>(p, x);
    vv[i] = MatrixLT<double>(q, v);
    xv[i] = MatrixRect<double>(p, q, x, v, outer);
  }
  *XXt = std::move(xx);
  *VVt = std::move(vv);
  *XVt = std::move(xv);
}

}  // namespace obsProducts
