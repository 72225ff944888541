// Construction of the maximum-likelihood fits' objects. A failed allocation
// inside one of them is reported with the fit's module and the name of the
// object, "Out of memory (object 'xx')", flag 99.
#ifndef MORVEX_ENTRY_FIT_COMMON_H
#define MORVEX_ENTRY_FIT_COMMON_H

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/MatrixLT.h"
#include "core/MatrixRect.h"
#include "core/returnR.h"

namespace fit_common {

// Tuning values both fits pass to the optimisers.
const int maxHalf = 10;
const int maxPDattempt = 10;
const double PDeps = 0.01;

[[noreturn]] void outOfMemory(const char* module, const char* object);

// Runs build(); an allocation failure inside it is reported naming the object.
template <class Build>
auto named(const char* module, const char* object, Build&& build) -> decltype(build()) {
  try {
    return build();
  } catch (const returnR& e) {
    if (e.errflag() != 99) throw;
  } catch (const std::bad_alloc&) {
  }
  outOfMemory(module, object);
}

// One object of type T built from args.
template <class T, class... Args>
std::unique_ptr<T> make(const char* module, const char* object, Args&&... args) {
  return named(module, object,
               [&] { return std::unique_ptr<T>(new T(std::forward<Args>(args)...)); });
}

// The n outer products x_i x_i' of the columns of X (p x n). Built in place,
// one allocation per array of each object: the fits build millions of them.
std::vector<MatrixLT<double>> outerProducts(const char* module, const char* object, const double* X,
                                            int p, int n);

// The n products x_i v_i' (p x q) of the columns of X (p x n) and V (q x n).
std::vector<MatrixRect<double>> crossProducts(const char* module, const char* object,
                                              const double* X, const double* V, int p, int q,
                                              int n);

}  // namespace fit_common

#endif
