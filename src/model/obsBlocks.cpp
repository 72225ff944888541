/*
 * Allocates one Partial per block up front and, once the pool has filled them, folds them serially
 * into the caller's outputs. An unsplit object keeps no parts, so reduce() reads valid memory only
 * when split() held at construction.
 */
#include "model/obsBlocks.h"

constexpr int ObsBlocks::kSize;

ObsBlocks::ObsBlocks(int n, int d, int workLength, ThreadPool* pool)
    : _n(n), _d(d), _pool(pool) {
  if (!split()) return;
  _parts.resize(count(n));
  for (Partial& p : _parts) {
    p.U = MatrixRect<double>(1, d > 0 ? d : 1);
    p.I = MatrixLT<double>(d > 0 ? d : 1);
    p.work = MatrixRect<double>(1, workLength > 0 ? workLength : 1);
  }
}

void ObsBlocks::reduce(double* ll, int* anyZero, double* U, double* I, int order) const {
  const int lenI = _d * (_d + 1) / 2;
  int zero = 0;
  *ll = _parts[0].ll;
  for (size_t b = 1; b < _parts.size(); b++) *ll += _parts[b].ll;
  for (const Partial& p : _parts) zero |= p.anyZero;
  if (anyZero) *anyZero = zero;
  if (order >= 1) {
    std::copy(_parts[0].U.aP(), _parts[0].U.aP() + _d, U);
    for (size_t b = 1; b < _parts.size(); b++)
      for (int j = 0; j < _d; j++) U[j] += _parts[b].U.aP()[j];
  }
  if (order >= 2) {
    // One floored cell in any block voids the whole information matrix, while ll and U remain the
    // full sums.
    if (zero) {
      std::fill_n(I, lenI, 0.0);
      return;
    }
    std::copy(_parts[0].I.aP(), _parts[0].I.aP() + lenI, I);
    for (size_t b = 1; b < _parts.size(); b++)
      for (int j = 0; j < lenI; j++) I[j] += _parts[b].I.aP()[j];
  }
}
