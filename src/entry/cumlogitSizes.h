// The sizes every cumulative-logit entry that takes a mixed-model design
// checks first (the MCMC driver and the predictions), with one wording.
#ifndef MORVEX_ENTRY_CUMLOGITSIZES_H
#define MORVEX_ENTRY_CUMLOGITSIZES_H

#include "core/argCheck.h"

namespace cumlogitSizes {

inline void check(const argCheck::Entry& e, int C, int n, int N, int p, int q, int pRE,
                  int qRE) {
  argCheck::atLeast(e, "the number of logits", C, 1, "C");
  argCheck::atLeast(e, "the number of observations", n, 1, "n");
  argCheck::atLeast(e, "the number of clusters", N, 1, "N");
  argCheck::atLeast(e, "the number of rows of X", p, 0, "p");
  argCheck::atLeast(e, "the number of rows of V", q, 0, "q");
  argCheck::atLeast(e, "the number of rows of XRE", pRE, 0, "pRE");
  argCheck::atLeast(e, "the number of rows of VRE", qRE, 0, "qRE");
}

}  // namespace cumlogitSizes

#endif
