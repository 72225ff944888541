#include "core/numericLocale.h"

#include <cstring>
#include <new>

#if defined(LC_NUMERIC_MASK)
#include <langinfo.h>

NumericCLocale::NumericCLocale() : _mine(locale_t(0)), _old(locale_t(0)) {
  if (std::strcmp(nl_langinfo(RADIXCHAR), ".") == 0) return;
  locale_t base = duplocale(uselocale(locale_t(0)));
  if (!base) throw std::bad_alloc();
  // On success base is used up (it becomes _mine); on failure it is still ours.
  _mine = newlocale(LC_NUMERIC_MASK, "C", base);
  if (!_mine) {
    freelocale(base);
    throw std::bad_alloc();
  }
  _old = uselocale(_mine);
}

NumericCLocale::~NumericCLocale() {
  if (!_mine) return;
  uselocale(_old);
  freelocale(_mine);
}

#else
// No per-thread locale (POSIX.1-2008) on this platform: numbers follow the
// process's LC_NUMERIC, which R keeps at "C" unless the user changes it.
NumericCLocale::NumericCLocale() {}
NumericCLocale::~NumericCLocale() {}
#endif
