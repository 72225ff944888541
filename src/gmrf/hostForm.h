// Host forms of the small GMRF routines registered for .C: the routine runs in
// the entry frame and a failure ends the call with an R error.
#ifndef MORVEX_GMRF_HOSTFORM_H
#define MORVEX_GMRF_HOSTFORM_H

#include "core/entryFrame.h"

namespace gmrfHost {

template <class Work>
void plainHost(Work&& work) {
  if (EntryFrame::run(EntryFrame::noRandom, static_cast<Work&&>(work)))
    EntryFrame::raiseHostError();
}

}  // namespace gmrfHost

#endif
