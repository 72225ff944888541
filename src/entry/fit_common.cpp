/*
 * Turns a failed allocation into a reported error with flag 99.
 */
#include "entry/fit_common.h"

namespace fit_common {

void outOfMemory(const char* module, const char* object) {
  errorRFilef(module, 99, "Out of memory (object '%s')", object);
}

}  // namespace fit_common
