#include "core/sampleTable.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "core/numericLocale.h"
#include "core/returnR.h"

namespace {

const size_t kChunk = size_t(1) << 20;
// A part is worth a thread from this size on.
const long long kMinPartBytes = 1LL << 20;
// Longer than any number the writers produce (fixed notation stops below 1e39).
const size_t kMaxToken = 400;

// Bytes that separate values within a row ('\n' ends the row).
inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
inline bool isSeparator(char c) { return c == '\n' || isBlank(c); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- faults

// Thrown inside a worker once its fault is recorded; never leaves the worker.
struct Stopped {};

// The first fault of one part, formatted into a fixed buffer (reporting
// allocates nothing) and handed to the error helper by the calling thread.
struct Fault {
  bool set = false;
  char msg[1024];

  [[noreturn]] void raise(const char* fmt, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
  {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    set = true;
    throw Stopped();
  }
};

// The offending text as it can be shown: printable ASCII, the rest as \xNN.
[[noreturn]] void notANumber(Fault& fault, const std::string& path, long long row,
                             long long value, const char* s, const char* e) {
  char shown[120];
  size_t k = 0;
  const size_t showMax = 24;
  for (const char* p = s; p < e && p < s + showMax; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c > 0x20 && c < 0x7f && c != '\'')
      shown[k++] = static_cast<char>(c);
    else
      k += static_cast<size_t>(std::snprintf(shown + k, sizeof shown - k, "\\x%02x", c));
  }
  if (static_cast<size_t>(e - s) > showMax) {
    std::memcpy(shown + k, "...", 3);
    k += 3;
  }
  shown[k] = '\0';
  fault.raise("Error in read_samples: value %lld of row %lld of %s is not a number: '%s'", value,
              row, path.c_str(), shown);
}

// Runs work(i) for every part, part 0 in the calling thread; work must not
// throw. A thread that cannot be started (no threads, no memory for one)
// leaves its part to the caller; nothing propagates while threads run. A
// started thread reads its numbers in the C format as the caller does (it
// begins in the process's locale), or, when it cannot switch, leaves its part
// to the caller too.
void inParallel(int parts, const std::function<void(int)>& work) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(parts));
  std::vector<char> leftOver(static_cast<size_t>(parts), 0);
  auto inCFormat = [&work, &leftOver](int i) {
    try {
      NumericCLocale numbers;
      work(i);
    } catch (const std::bad_alloc&) {  // of the locale: work throws nothing
      leftOver[i] = 1;
    }
  };
  for (int i = 1; i < parts; i++) {
    try {
      pool.emplace_back(inCFormat, i);
    } catch (...) {
      work(i);
    }
  }
  work(0);
  for (std::thread& t : pool) t.join();
  for (int i = 1; i < parts; i++)
    if (leftOver[i]) work(i);
}

// Runs body for part i with its fault recorded instead of thrown.
template <class Body>
void guardedPart(Fault& fault, Body&& body) noexcept {
  try {
    body();
  } catch (const Stopped&) {
  } catch (const std::bad_alloc&) {
    std::snprintf(fault.msg, sizeof fault.msg, "Not enough memory available.");
    fault.set = true;
  } catch (...) {
    std::snprintf(fault.msg, sizeof fault.msg, "Error in read_samples: unexpected failure");
    fault.set = true;
  }
}

// The fault of the first part that has one: the earliest in the file.
void reportFirst(const Fault* faults, int parts) {
  for (int i = 0; i < parts; i++)
    if (faults[i].set) errorR(faults[i].msg, 99);
}

// ---------------------------------------------------------------- files

class InFile {
  std::FILE* _f;

 public:
  explicit InFile(const std::string& path) : _f(std::fopen(path.c_str(), "rb")) {}
  ~InFile() {
    if (_f) std::fclose(_f);
  }
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  bool isOpen() const { return _f != nullptr; }
  bool seek(long long offset) {
#ifdef _WIN32
    return _fseeki64(_f, offset, SEEK_SET) == 0;
#else
    return fseeko(_f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
  }
  size_t read(char* buf, size_t n) { return std::fread(buf, 1, n, _f); }
  bool failed() const { return std::ferror(_f) != 0; }
};

// Opens path and goes to offset; the fault names what failed.
void openAt(InFile& in, Fault& fault, const std::string& path, long long offset) {
  if (!in.isOpen()) fault.raise("Error in read_samples: could not open %s for reading", path.c_str());
  if (!in.seek(offset)) fault.raise("Error in read_samples: could not read %s", path.c_str());
}

// Reads [from, to) of the file into buf, at most kChunk bytes at a time, each
// read after the `keep` bytes the previous call of chunk(len, last) left at
// the start of buf; len counts those and the bytes just read.
template <class Chunk>
void readRange(InFile& in, Fault& fault, const std::string& path, long long from, long long to,
               char* buf, size_t keep, Chunk&& chunk) {
  long long left = to - from;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(kChunk - keep)));
    const size_t n = in.read(buf + keep, want);
    if (in.failed()) fault.raise("Error in read_samples: could not read %s", path.c_str());
    if (n < want) fault.raise("Error in read_samples: %s changed while it was read", path.c_str());
    left -= static_cast<long long>(n);
    keep = chunk(keep + n, left == 0);
  }
}

// ---------------------------------------------------------------- numbers

const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool sameWord(const char* s, const char* e, const char* word) {
  const size_t n = std::strlen(word);
  if (static_cast<size_t>(e - s) != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}


// Eight bytes from p, first byte lowest (the byte order of every platform R
// runs on that matters here is little-endian; big-endian swaps them).
inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Number of leading decimal digits among the eight bytes of v.
inline int leadingDigits(uint64_t v) {
  const uint64_t hi = 0xF0F0F0F0F0F0F0F0ULL;
  // A byte b gives 0x33 exactly when 0x30 <= b <= 0x39. Carries out of
  // non-digit bytes only disturb the bytes after them.
  const uint64_t t = (v & hi) | (((v + 0x0606060606060606ULL) & hi) >> 4);
  const uint64_t u = t ^ 0x3333333333333333ULL;
  return u ? __builtin_ctzll(u) / 8 : 8;
}

// The value of the first k (1..8) digit bytes of v.
inline uint64_t digitsValue(uint64_t v, int k) {
  uint64_t x = (v - 0x3030303030303030ULL) << (8 * (8 - k));  // leading zero digits
  x = x * 10 + (x >> 8);
  x = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
  return x;
}

const uint64_t kPow10Int[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
                              10000000ULL, 100000000ULL};

// A run of digits at p, eight at a time: adds them to m (at most 19 digits
// in all are exact), returns the number of digits read.
inline long readDigits(const char*& p, uint64_t& m) {
  long n = 0;
  for (;;) {
    const uint64_t v = load8(p);
    const int k = leadingDigits(v);
    if (k == 0) return n;
    m = m * kPow10Int[k] + digitsValue(v, k);
    p += k;
    n += k;
    if (k < 8) return n;
  }
}

// The common case in one pass: [sign] digits [. digits] [e [sign] digits]
// with at most 19 digits, followed by a separator, whose value one exact
// multiplication or division by a power of ten gives. Returns the end of the
// number, or nullptr to leave the text to parseNumber. There must be a
// separator after p, and eight readable bytes after it.
const char* scanNumber(const char* p, double& v) {
  const bool negative = *p == '-';
  p += (*p == '-') | (*p == '+');
  uint64_t m = 0;
  long digits = readDigits(p, m), exp10 = 0;
  if (*p == '.') {
    ++p;
    const long frac = readDigits(p, m);
    digits += frac;
    exp10 = -frac;
  }
  if (digits == 0 || digits > 19) return nullptr;
  if ((*p | 0x20) == 'e') {
    ++p;
    const bool expNegative = *p == '-';
    p += (*p == '-') | (*p == '+');
    if (!isDigit(*p)) return nullptr;
    long e = 0;
    while (isDigit(*p) && e < 1000) e = e * 10 + (*p++ - '0');
    exp10 += expNegative ? -e : e;
  }
  if (!isSeparator(*p)) return nullptr;
  if (m == 0) {
    v = negative ? -0.0 : 0.0;
    return p;
  }
  if (m > (uint64_t(1) << 53) || exp10 < -22 || exp10 > 22) return nullptr;
  const double d = static_cast<double>(m);
  const double a = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
  v = negative ? -a : a;
  return p;
}

// ---------------------------------------------------------------- parts

// Offset just after the first line feed at or after `from`; the size of the
// file when there is none.
long long nextRowStart(InFile& in, Fault& fault, const std::string& path, long long from,
                       long long size, char* buf) {
  if (from >= size) return size;
  if (!in.seek(from)) fault.raise("Error in read_samples: could not read %s", path.c_str());
  long long at = from;
  while (at < size) {
    const size_t n = in.read(buf, static_cast<size_t>(std::min<long long>(size - at, 1 << 16)));
    if (in.failed()) fault.raise("Error in read_samples: could not read %s", path.c_str());
    if (n == 0) break;
    const void* q = std::memchr(buf, '\n', n);
    if (q) return at + (static_cast<const char*>(q) - buf) + 1;
    at += static_cast<long long>(n);
  }
  return size;
}

int partsFor(long long size, int threads) {
  long long t = threads;
  if (t <= 0) t = std::min(8u, std::max(1u, std::thread::hardware_concurrency() / 2));
  t = std::min<long long>(t, SampleTable::kMaxParts);
  return static_cast<int>(std::max(1LL, std::min(t, size / kMinPartBytes)));
}

long long fileSize(const std::string& path) { return SampleTable::regularFileSize(path, "read_samples"); }

// One part of the file: every row checked, the kept ones stored.
void parsePart(const std::string& path, const SampleTable::Plan& plan, int part, long long skip,
               long long thin, double* x, long long kept, Fault& fault) {
  const long long cols = plan.cols;
  const long long endRowNumber = plan.firstRow[part + 1];
  // Beyond a chunk: room for the line feed that ends a last row without one,
  // and for the eight bytes the digit scanner loads at a time.
  std::vector<char> buf(kChunk + 1 + 8);
  char* const b = buf.data();
  InFile in(path);
  openAt(in, fault, path, plan.start[part]);

  long long row = plan.firstRow[part], inRow = 0;
  double* out = nullptr;  // first value of the current row when it is kept
  auto beginRow = [&] {
    const long long r = row - skip - 1;
    out = r >= 0 && r % thin == 0 ? x + r / thin : nullptr;
  };
  auto endRow = [&] {
    if (inRow == 0)
      fault.raise("Error in read_samples: row %lld of %s holds no values", row, path.c_str());
    if (inRow != cols)
      fault.raise("Error in read_samples: row %lld of %s holds %lld values, row 1 holds %lld "
                  "(every row must hold the same number)",
                  row, path.c_str(), inRow, cols);
    if (row >= endRowNumber)
      fault.raise("Error in read_samples: %s changed while it was read", path.c_str());
    row++;
    inRow = 0;
    beginRow();
  };
  beginRow();

  readRange(in, fault, path, plan.start[part], plan.start[part + 1], b, 0,
            [&](size_t len, bool last) -> size_t {
    // Parse up to the last separator, so that every value in [b, cut) ends
    // at a separator inside it; the part's last row is closed at its end.
    size_t cut = len;
    if (last) {
      if (b[len - 1] != '\n') b[len++] = '\n';
      cut = len;
    } else {
      while (cut > 0 && !isSeparator(b[cut - 1])) --cut;
    }
    const char* p = b;
    const char* const end = b + cut;
    while (p < end) {
      const char c = *p;
      if (c == ' ') {
        ++p;
      } else if (c == '\n') {
        endRow();
        ++p;
      } else if (isBlank(c)) {
        ++p;
      } else {
        double v;
        const char* q = scanNumber(p, v);
        if (!q) {
          q = p;
          while (!isSeparator(*q)) ++q;
          if (static_cast<size_t>(q - p) > kMaxToken || !SampleTable::parseNumber(p, q, v))
            notANumber(fault, path, row, inRow + 1, p, q);
        }
        if (out && inRow < cols) out[inRow * kept] = v;
        inRow++;
        p = q;
      }
    }
    const size_t rest = len - cut;
    if (rest > kMaxToken) notANumber(fault, path, row, inRow + 1, b + cut, b + len);
    std::memmove(b, b + cut, rest);
    return rest;
  });
  if (row != endRowNumber)
    fault.raise("Error in read_samples: %s changed while it was read", path.c_str());
}

}  // namespace

namespace SampleTable {

long long regularFileSize(const std::string& path, const char* reader) {
  struct stat st;
  const std::string in = std::string("Error in ") + reader + ": ";
  if (stat(path.c_str(), &st) != 0) errorR((in + "could not open " + path + " for reading").c_str(), 99);
  if (!S_ISREG(st.st_mode)) errorR((in + path + " is not a regular file").c_str(), 99);
  return static_cast<long long>(st.st_size);
}

bool parseNumber(const char* s, const char* e, double& v) {
  const char* const begin = s;
  bool negative = false;
  if (s < e && (*s == '+' || *s == '-')) negative = *s++ == '-';
  if (s == e) return false;
  if (!isDigit(*s) && *s != '.') {
    if (sameWord(s, e, "inf") || sameWord(s, e, "infinity")) {
      v = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
      return true;
    }
    if (sameWord(s, e, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }

  // Up to 19 significant digits in m, the value being m * 10^exp10.
  uint64_t m = 0;
  int digits = 0;
  long exp10 = 0;
  bool dropped = false, any = false;
  auto digit = [&](int d, bool fraction) {
    any = true;
    if (m == 0 && d == 0) {
      if (fraction) exp10--;
    } else if (digits < 19) {
      m = m * 10 + static_cast<uint64_t>(d);
      digits++;
      if (fraction) exp10--;
    } else {
      dropped = true;
      if (!fraction) exp10++;
    }
  };
  for (; s < e && isDigit(*s); ++s) digit(*s - '0', false);
  if (s < e && *s == '.')
    for (++s; s < e && isDigit(*s); ++s) digit(*s - '0', true);
  if (!any) return false;
  if (s < e && (*s == 'e' || *s == 'E')) {
    ++s;
    bool expNegative = false;
    if (s < e && (*s == '+' || *s == '-')) expNegative = *s++ == '-';
    if (s == e || !isDigit(*s)) return false;
    long x = 0;
    for (; s < e && isDigit(*s); ++s)
      if (x < 100000) x = x * 10 + (*s - '0');
    exp10 += expNegative ? -x : x;
  }
  if (s != e) return false;

  if (m == 0) {
    v = negative ? -0.0 : 0.0;
    return true;
  }
  // m and 10^|exp10| are exact doubles here, so one multiplication or
  // division rounds correctly: the value strtod gives, at a fraction of its cost.
  if (!dropped && m <= (uint64_t(1) << 53) && exp10 >= -22 && exp10 <= 22) {
    const double d = static_cast<double>(m);
    const double a = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
    v = negative ? -a : a;
    return true;
  }
  const size_t n = static_cast<size_t>(e - begin);
  if (n > kMaxToken) return false;
  char text[kMaxToken + 1];
  std::memcpy(text, begin, n);
  text[n] = '\0';
  v = std::strtod(text, nullptr);  // +-HUGE_VAL (inf) beyond the range
  return true;
}

long long keptRows(long long rows, long long skip, long long thin) {
  if (rows <= skip || thin < 1) return 0;
  return (rows - skip - 1) / thin + 1;
}

Plan plan(const std::string& path, int threads) {
  const long long size = fileSize(path);
  Plan pl;
  pl.parts = partsFor(size, threads);
  pl.cols = 0;
  pl.start[0] = 0;
  pl.start[pl.parts] = size;
  {
    Fault fault;
    guardedPart(fault, [&] {
      std::vector<char> buf(1 << 16);
      InFile in(path);
      openAt(in, fault, path, 0);
      for (int i = 1; i < pl.parts; i++)
        pl.start[i] = nextRowStart(in, fault, path, std::max(size * i / pl.parts - 1, pl.start[i - 1]),
                                   size, buf.data());
    });
    reportFirst(&fault, 1);
  }

  std::vector<long long> rows(static_cast<size_t>(pl.parts), 0);
  std::vector<Fault> faults(static_cast<size_t>(pl.parts));
  char lastByte = '\n';
  inParallel(pl.parts, [&](int i) {
    guardedPart(faults[i], [&] {
      std::vector<char> buf(kChunk);
      InFile in(path);
      openAt(in, faults[i], path, pl.start[i]);
      long long n = 0;
      bool firstRow = i == 0, inValue = false;
      readRange(in, faults[i], path, pl.start[i], pl.start[i + 1], buf.data(), 0,
                [&](size_t len, bool last) -> size_t {
        const char* p = buf.data();
        const char* const end = p + len;
        for (; firstRow && p < end; ++p) {
          if (*p == '\n') {
            firstRow = false;
            n++;
          } else {
            const bool value = !isBlank(*p);
            if (value && !inValue) pl.cols++;
            inValue = value;
          }
        }
        while (p < end) {
          const void* q = std::memchr(p, '\n', static_cast<size_t>(end - p));
          if (!q) break;
          n++;
          p = static_cast<const char*>(q) + 1;
        }
        if (last && i == pl.parts - 1) lastByte = end[-1];
        return 0;
      });
      rows[i] = n;
    });
  });
  reportFirst(faults.data(), pl.parts);
  if (lastByte != '\n') rows[pl.parts - 1]++;
  pl.firstRow[0] = 1;
  for (int i = 0; i < pl.parts; i++) pl.firstRow[i + 1] = pl.firstRow[i] + rows[i];
  return pl;
}

void readValues(const std::string& path, const Plan& plan, long long skip, long long thin,
                double* x, long long nx) {
  if (skip < 0 || thin < 1)
    errorR("Error in read_samples: skip must be >= 0 and thin >= 1", 1);
  const long long kept = keptRows(plan.rows(), skip, thin);
  if (plan.parts < 1 || plan.parts > kMaxParts || plan.cols < 0 ||
      (plan.cols > 0 && kept > LLONG_MAX / plan.cols) || kept * plan.cols != nx)
    errorR("Error in read_samples: the value array does not match the shape of the file", 1);
  if (fileSize(path) != plan.start[plan.parts])
    errorR(("Error in read_samples: " + path + " changed while it was read").c_str(), 99);

  std::vector<Fault> faults(static_cast<size_t>(plan.parts));
  inParallel(plan.parts, [&](int i) {
    guardedPart(faults[i], [&] { parsePart(path, plan, i, skip, thin, x, kept, faults[i]); });
  });
  reportFirst(faults.data(), plan.parts);
}

}  // namespace SampleTable
