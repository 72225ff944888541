// exp(x) on [-115, 115]; exactly 0 below and +Inf above. Used wherever a log
// scale is turned into weights, counts or densities on the natural scale.
#ifndef MORVEX_CORE_GUARDEDEXP_H
#define MORVEX_CORE_GUARDEDEXP_H

#include <R.h>
#include <cmath>

inline double guardedExp(double x) {
  if (x < -115) return 0.0;
  if (x > 115) return R_PosInf;
  return std::exp(x);
}

#endif
