// Construction of the maximum-likelihood fits' objects. A failed allocation
// inside one of them is reported with the fit's module and the name of the
// object, "Out of memory (object 'xx')", flag 99.
#ifndef MORVEX_ENTRY_FIT_COMMON_H
#define MORVEX_ENTRY_FIT_COMMON_H

#include <memory>
#include <new>
#include <utility>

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

}  // namespace fit_common

#endif
