// Numbers in the C format ('.' as decimal point) in the calling thread,
// whatever the locale of the process.
//
// The library formats and reads numbers with the C library (vsnprintf for the
// rows of the sample files, strtod in their reader), which follows
// LC_NUMERIC. After Sys.setlocale("LC_NUMERIC", "de_DE.UTF-8") rows would
// read "9,016247e-01", which no reader takes, and strtod would stop at the
// '.' of a file written before. An object of this class switches the calling
// thread, for its lifetime, to its current locale with LC_NUMERIC = "C"
// (POSIX uselocale: other threads, and the locale R and the user set, are
// left as they are), and switches it back when it goes, on every way out.
// Where the thread's decimal point is '.' already (the C locale R starts in,
// a frame inside another) it does nothing.
//
// The entry frame holds one for every entry. A thread the library starts
// needs its own: a new thread begins in the process's locale.
//
// With the environment variable LOCPATH set, glibc's newlocale() (2.36) leaks
// the search path it builds, a few dozen bytes for each switch.
#ifndef MORVEX_CORE_NUMERICLOCALE_H
#define MORVEX_CORE_NUMERICLOCALE_H

#include <locale.h>

class NumericCLocale {
 public:
  // Throws std::bad_alloc when the locale cannot be made.
  NumericCLocale();
  ~NumericCLocale();
  NumericCLocale(const NumericCLocale&) = delete;
  NumericCLocale& operator=(const NumericCLocale&) = delete;

 private:
#if defined(LC_NUMERIC_MASK)
  locale_t _mine;
  locale_t _old;
#endif
};

#endif
