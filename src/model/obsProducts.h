// Per-observation outer products of the covariates (x_i x_i', v_i v_i',
// x_i v_i'), formed once when a model object is built so that the likelihoods
// and regression updates can accumulate information matrices observation by
// observation without forming them again.
#ifndef MORVEX_MODEL_OBSPRODUCTS_H
#define MORVEX_MODEL_OBSPRODUCTS_H

#include <memory>
#include <new>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/returnR.h"

namespace obsProducts {

// n default-constructed objects (array new); failure reports outOfMemory with
// flag 99.
template <typename T>
std::unique_ptr<T[]> newArray(const int& n, const char* outOfMemory) {
  T* a = new (std::nothrow) T[n];
  if (!a) errorR(outOfMemory, 99);
  return std::unique_ptr<T[]>(a);
}

// Deep copy of the n objects of `from`; null stays null.
template <typename T>
std::unique_ptr<T[]> copyArray(const T* from, const int& n, const char* outOfMemory) {
  if (!from) return nullptr;
  std::unique_ptr<T[]> a = newArray<T>(n, outOfMemory);
  for (int i = 0; i < n; i++) a[i] = from[i];
  return a;
}

// The three arrays of the cumulative-logit objects for the n columns of X
// (p x n) and V (q x n): XXt[i] = x_i x_i' (order p), VVt[i] = v_i v_i'
// (order q), XVt[i] = x_i v_i' (p x q). A failed allocation reports
// outOfMemory with flag 99 and leaves the three pointers as they were.
void make(std::unique_ptr<MatrixLT<double>[]>* XXt, std::unique_ptr<MatrixLT<double>[]>* VVt,
          std::unique_ptr<MatrixRect<double>[]>* XVt, const double* X, const double* V,
          const int& n, const int& p, const int& q, const char* outOfMemory);

}  // namespace obsProducts

#endif
