#include "entry/fit_common.h"

#include <cstddef>

namespace fit_common {

void outOfMemory(const char* module, const char* object) {
  errorRFilef(module, 99, "Out of memory (object '%s')", object);
}

namespace {
// n objects, object i added to the array by emplace(array, i).
template <class T, class Emplace>
std::vector<T> objectArray(const char* module, const char* object, int n, Emplace&& emplace) {
  return named(module, object, [&] {
    std::vector<T> a;
    a.reserve(n);
    for (int i = 0; i < n; i++) emplace(a, i);
    return a;
  });
}

const double* column(const double* A, int nrow, int i) {
  return A + static_cast<std::ptrdiff_t>(nrow) * i;
}
}  // namespace

std::vector<MatrixLT<double>> outerProducts(const char* module, const char* object, const double* X,
                                            int p, int n) {
  return objectArray<MatrixLT<double>>(
      module, object, n,
      [&](std::vector<MatrixLT<double>>& a, int i) { a.emplace_back(p, column(X, p, i)); });
}

std::vector<MatrixRect<double>> crossProducts(const char* module, const char* object,
                                              const double* X, const double* V, int p, int q,
                                              int n) {
  const int outer = 0;
  return objectArray<MatrixRect<double>>(
      module, object, n, [&](std::vector<MatrixRect<double>>& a, int i) {
        a.emplace_back(p, q, column(X, p, i), column(V, q, i), outer);
      });
}

}  // namespace fit_common
