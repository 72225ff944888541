#include "model/obsProducts.h"

namespace obsProducts {

void fill(MatrixLT<double>* XXt, MatrixLT<double>* VVt, MatrixRect<double>* XVt,
          const double* X, const double* V, const int& n, const int& p, const int& q) {
  const int outer = 0;
  for (int i = 0; i < n; i++) {
    const double* x = X + p * i;
    const double* v = V + q * i;
    XXt[i] = MatrixLT<double>(p, x);
    VVt[i] = MatrixLT<double>(q, v);
    XVt[i] = MatrixRect<double>(p, q, x, v, outer);
  }
}

}  // namespace obsProducts
