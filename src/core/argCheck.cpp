/*
 * Compares arguments with their limits and turns a failed comparison into one message for errorR
 * or errorRFile, from which control does not return. The checks all end in fail(), and the text
 * structs format bounds, ranges and argument names into stack buffers that live until that call's
 * full expression ends. Lengths are built by product() and packedLength(), which saturate rather
 * than overflow, so fitsInt() can still refuse them.
 */
#include "core/argCheck.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "core/returnR.h"

namespace argCheck {

namespace {

// Texts of bounds and ranges, formatted on the stack: the error path does not
// allocate.
struct BoundText {
  char s[96];
  explicit BoundText(const Bound& b) {
    if (b.name)
      std::snprintf(s, sizeof s, "%s = %lld", b.name, b.value);
    else
      std::snprintf(s, sizeof s, "%lld", b.value);
  }
};

// The name of a bound, or its value.
void symbol(char* s, int size, const Bound& b) {
  if (b.name)
    std::snprintf(s, size, "%s", b.name);
  else
    std::snprintf(s, size, "%lld", b.value);
}

// "0..2", or "0..C = 0..2" when a bound has a name.
struct RangeText {
  char s[160];
  RangeText(const Bound& lo, const Bound& hi) {
    if (!lo.name && !hi.name) {
      std::snprintf(s, sizeof s, "%lld..%lld", lo.value, hi.value);
      return;
    }
    char l[48], h[48];
    symbol(l, sizeof l, lo);
    symbol(h, sizeof h, hi);
    std::snprintf(s, sizeof s, "%s..%s = %lld..%lld", l, h, lo.value, hi.value);
  }
};

// " (<arg>)", or nothing without an argument name.
struct ArgText {
  char s[96];
  explicit ArgText(const char* arg) {
    if (arg)
      std::snprintf(s, sizeof s, " (%s)", arg);
    else
      s[0] = '\0';
  }
};

}  // namespace

void fail(const Entry& e, const char* fmt, ...) {
  char msg[1024];
  int len = 0;
  if (!e.module) {
    len = std::snprintf(msg, sizeof msg, "%s", e.prefix ? e.prefix : "");
    // snprintf returns the untruncated length, so a prefix that does not fit is overwritten by the
    // message; otherwise msg + len would lie outside the buffer and sizeof msg - len would wrap.
    if (len < 0 || len >= static_cast<int>(sizeof msg)) len = 0;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg + len, sizeof msg - len, fmt, ap);
  va_end(ap);
  if (e.module) errorRFile(e.module, msg, e.flag);
  errorR(msg, e.flag);
}

void require(const Entry& e, bool ok, const char* what, const char* arg) {
  if (!ok) fail(e, "%s%s", what, ArgText(arg).s);
}

void atLeast(const Entry& e, const char* what, long long value, Bound lo, const char* arg) {
  if (value < lo.value)
    fail(e, "%s must be >= %s, got %lld%s", what, BoundText(lo).s, value, ArgText(arg).s);
}

void inRange(const Entry& e, const char* what, long long value, Bound lo, Bound hi,
             const char* arg) {
  if (value < lo.value || value > hi.value)
    fail(e, "%s must lie in %s, got %lld%s", what, RangeText(lo, hi).s, value, ArgText(arg).s);
}

void above(const Entry& e, const char* what, double value, Bound bound, const char* arg) {
  // Negated so that NaN fails too; value <= bound would let it through.
  if (!(value > static_cast<double>(bound.value)))
    fail(e, "%s must be > %s, got %g%s", what, BoundText(bound).s, value, ArgText(arg).s);
}

int firstOutside(const int* a, int n, long long lo, long long hi) {
  for (int i = 0; i < n; i++)
    if (a[i] < lo || a[i] > hi) return i;
  return -1;
}

void elementsInRange(const Entry& e, const char* what, const int* a, int n, Bound lo, Bound hi,
                     const char* arg) {
  const int i = firstOutside(a, n, lo.value, hi.value);
  if (i >= 0)
    fail(e, "%s must lie in %s, got %d at position %d%s", what, RangeText(lo, hi).s, a[i], i + 1,
         ArgText(arg).s);
}

void elementsAtLeast(const Entry& e, const char* what, const int* a, int n, Bound lo,
                     const char* arg) {
  // No int exceeds LLONG_MAX, so only the lower bound can fail.
  const int i = firstOutside(a, n, lo.value, LLONG_MAX);
  if (i >= 0)
    fail(e, "%s must be >= %s, got %d at position %d%s", what, BoundText(lo).s, a[i], i + 1,
         ArgText(arg).s);
}

void clusterSizes(const Entry& e, const int* ni, int N, int n, const char* arg) {
  // Checked before the sum, since sizes such as 5 and -2 would otherwise pass for n = 3.
  elementsAtLeast(e, "cluster sizes", ni, N, 1, arg);
  long long sum = 0;
  for (int k = 0; k < N; k++) sum += ni[k];
  if (sum != n)
    fail(e, "cluster sizes must add up to n = %d, they add up to %lld%s", n, sum, ArgText(arg).s);
}

long long product(std::initializer_list<long long> factors) {
  long long p = 1;
  // A separate first pass, so that a zero after large factors still gives 0 and the division below
  // never meets a zero or negative divisor.
  for (long long f : factors)
    if (f <= 0) return 0;
  for (long long f : factors) {
    // Tested by division before multiplying: for 2^31 * 2^31, p = 2^31 exceeds 2^61 / 2^31 = 2^30,
    // so the result saturates.
    if (p > kSaturated / f) return kSaturated;
    p *= f;
  }
  return p;
}

long long packedLength(long long n) {
  if (n <= 0) return 0;
  // Caught before n + 1 is formed, which would overflow for n = LLONG_MAX.
  if (n >= kSaturated) return kSaturated;
  const long long pairs = product({n, n + 1});
  // The saturated value is passed on unhalved so it stays recognisable; otherwise n(n + 1) is even
  // and halves exactly, e.g. 3 * 4 / 2 = 6.
  return pairs == kSaturated ? kSaturated : pairs / 2;
}

bool fits(long long value) { return value >= 0 && value <= INT_MAX; }

int fitsInt(const Entry& e, const char* what, long long value, const char* arg) {
  if (value < 0) fail(e, "%s = %lld must not be negative%s", what, value, ArgText(arg).s);
  if (value > INT_MAX)
    fail(e, "%s = %lld exceeds the largest int, %d%s", what, value, INT_MAX, ArgText(arg).s);
  return static_cast<int>(value);
}

// Stops at the first length that does not fit, so the order of sizes decides which one is
// reported.
void lengthsFit(const Entry& e, std::initializer_list<Size> sizes) {
  for (const Size& z : sizes) fitsInt(e, z.what, z.length, z.arg);
}

}  // namespace argCheck
