// Argument checks of the registered entries, written once and shared by all.
//
// An entry checks every size, code and index range it will index with before
// it builds anything or touches a file. A check returns when the argument is
// acceptable; otherwise it reports through errorR/errorRFile with the entry's
// module and flag and does not return. Messages read "<what> (<argument>)":
//
//   File mcmc_cumlogit: responses must lie in 0..C = 0..2, got 7 at position 5 (y)
//
// Positions and argument elements are counted from 1, as in R. Sizes are
// formed in a wide type (product, packedLength) and refused by fitsInt when
// they do not fit in an int: no caller array reached through .C is that long,
// and the library indexes with int.
#ifndef MORVEX_CORE_ARGCHECK_H
#define MORVEX_CORE_ARGCHECK_H

#include <initializer_list>

namespace argCheck {

// Where a failed check is reported: the drivers and fits use "File <module>:
// <message>", the other entries "<prefix><message>".
struct Entry {
  const char* module;  // nullptr: the plain form
  const char* prefix;  // plain form only, e.g. "Error in Mvtdist3: rmvnormR2006. "
  int flag;

  static Entry file(const char* module, int flag = 1) { return Entry{module, "", flag}; }
  static Entry plain(const char* prefix, int flag = 1) { return Entry{nullptr, prefix, flag}; }
};

// A bound of a check, shown as "2", or as "C = 2" when it has a name.
struct Bound {
  long long value;
  const char* name;
  Bound(long long v, const char* nm = nullptr) : value(v), name(nm) {}  // NOLINT: implicit
};

// Reports "<formatted text>" at e; the text is formatted into a fixed buffer.
[[noreturn]] void fail(const Entry& e, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// ok, or "<what> (<arg>)"; with arg == nullptr just "<what>".
void require(const Entry& e, bool ok, const char* what, const char* arg);

// value >= lo, or "<what> must be >= <lo>, got <value> (<arg>)".
void atLeast(const Entry& e, const char* what, long long value, Bound lo, const char* arg);

// lo <= value <= hi, or "<what> must lie in <lo>..<hi>, got <value> (<arg>)".
void inRange(const Entry& e, const char* what, long long value, Bound lo, Bound hi,
             const char* arg);

// value > bound (NaN is not), or "<what> must be > <bound>, got <value> (<arg>)".
void above(const Entry& e, const char* what, double value, Bound bound, const char* arg);

// Index of the first of a[0..n) outside [lo, hi], or -1.
int firstOutside(const int* a, int n, long long lo, long long hi);

// Every a[i] in [lo, hi], or "<what> must lie in <lo>..<hi>, got <a[i]> at
// position <i + 1> (<arg>)".
void elementsInRange(const Entry& e, const char* what, const int* a, int n, Bound lo, Bound hi,
                     const char* arg);

// Every a[i] >= lo, or "<what> must be >= <lo>, got <a[i]> at position <i + 1> (<arg>)".
void elementsAtLeast(const Entry& e, const char* what, const int* a, int n, Bound lo,
                     const char* arg);

// N cluster sizes ni, each >= 1, adding up to n (summed in a wide type).
void clusterSizes(const Entry& e, const int* ni, int N, int n, const char* arg);

// Products and packed lengths saturate here instead of overflowing: far beyond
// any int, and sums of a few such values stay representable.
const long long kSaturated = 1LL << 61;

// The product of the factors (at most kSaturated); 0 when any factor is <= 0
// (a size <= 0 has no elements).
long long product(std::initializer_list<long long> factors);

// Elements of a packed lower triangle of order n: n(n + 1)/2 (at most
// kSaturated), 0 for n <= 0.
long long packedLength(long long n);

// 0 <= value <= INT_MAX.
bool fits(long long value);

// value as an int, or "<what> = <value> exceeds the largest int, 2147483647 (<arg>)".
int fitsInt(const Entry& e, const char* what, long long value, const char* arg);

// A length formed in a wide type: what it is, and the arguments it comes from.
struct Size {
  const char* what;
  long long length;
  const char* arg;
};

// fitsInt for each length in turn.
void lengthsFit(const Entry& e, std::initializer_list<Size> sizes);

}  // namespace argCheck

#endif
