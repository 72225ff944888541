/*
 * Builds, copies, prints and multiplies dense column-major matrices and instantiates them for
 * double and int. Each constructor starts from the empty state; those given a shape pass it to
 * allocate, and their fill loops then run on the members it set, so an empty shape fills nothing.
 * The methods share one invariant: _length is non-zero exactly when _a owns storage, and the
 * destructor and assignment free by that test. The product routines write into storage the target
 * already has and check no sizes, so the target must be constructed with a fitting shape first.
 */
#include "core/MatrixRect.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/hostGuard.h"

namespace {

const char* const kOomSize = "Out of memory in MatrixRect: MatrixRect::MatrixRect(nrow, ncol)";
const char* const kOomData =
    "Out of memory in MatrixRect: MatrixRect::MatrixRect(nrow, ncol, a, type)";
const char* const kOomProduct =
    "Out of memory in MatrixRect: MatrixRect::MatrixRect(nrow, ncol, b, c, type)";
const char* const kOomCopy = "Out of memory in MatrixRect: MatrixRect::MatrixRect(A)";
const char* const kOomAssign = "Out of memory in MatrixRect: MatrixRect::operator=";

// Zeroed storage for n elements, null for none; a count beyond int (which
// would overflow the length) counts as an allocation failure.
template <typename T>
T* zeroedStorage(long long n, const char* outOfMemory) {
  // Zero is settled before calloc, which may return null for an empty request; the test below
  // would take that for a failure.
  if (n == 0) return nullptr;
  if (n > INT_MAX) errorR(outOfMemory, 99);
  T* p = static_cast<T*>(std::calloc(static_cast<size_t>(n), sizeof(T)));
  if (!p) errorR(outOfMemory, 99);
  return p;
}

// A NaN fails the comparison and so is passed on unchanged.
inline double shown(double x) { return std::fabs(x) < 1e-50 ? 0.0 : x; }

// Layout shared by print and printI: a row or column vector on one line,
// otherwise row by row; maxcol < 0 means no limit.
template <typename T, typename Show>
void printBody(const T* a, int nrow, int ncol, int length, int maxcol, Show show) {
  if (length == 0) return;
  // A vector is contiguous in either orientation, so one index serves both, and maxcol then limits
  // elements, not columns: a 5 x 1 matrix with maxcol 3 prints a[0] to a[2].
  if (nrow == 1 || ncol == 1) {
    const int n = (maxcol < 0 || maxcol > length) ? length : maxcol;
    for (int k = 0; k < n; k++) show(a[k]);
    Host::print("\n");
    return;
  }
  const int nc = (maxcol < 0 || maxcol > ncol) ? ncol : maxcol;
  for (int i = 0; i < nrow; i++) {
    for (int j = 0; j < nc; j++) show(a[i + j * nrow]);
    Host::print("\n");
  }
}

}  // namespace

// The product is formed in long long so that 50000 x 50000 reaches the size test as 2500000000 and
// is refused there; only after that is nrow * ncol formed in int. Storage already held is not
// freed, so _a must be null on entry. A 0 x 5 request ends as 0 x 0.
template <typename T>
void MatrixRect<T>::allocate(const int& nrow, const int& ncol, const char* outOfMemory) {
  _a = zeroedStorage<T>(static_cast<long long>(nrow) * ncol, outOfMemory);
  if (_a) {
    _nrow = nrow;
    _ncol = ncol;
    _length = nrow * ncol;
  } else {
    _nrow = _ncol = _length = 0;
  }
}

template <typename T>
MatrixRect<T>::MatrixRect() : _nrow(0), _ncol(0), _length(0), _a(nullptr) {}

template <typename T>
MatrixRect<T>::MatrixRect(const int& nrow, const int& ncol)
    : _nrow(0), _ncol(0), _length(0), _a(nullptr) {
  // Signs are tested before the product is formed, since two negative sizes would pass for a valid
  // count: -2 and -3 give 6.
  if (nrow < 0 || ncol < 0) errorR("MatrixRect: MatrixRect::MatrixRect(nrow, ncol) error");
  allocate(nrow, ncol, kOomSize);
}

template <typename T>
MatrixRect<T>::MatrixRect(const int& nrow, const int& ncol, const T* a, const int& type)
    : _nrow(0), _ncol(0), _length(0), _a(nullptr) {
  if (nrow < 0 || ncol < 0)
    errorR("MatrixRect: MatrixRect::MatrixRect(nrow, ncol, a, type) error");
  // The type matters only when there are elements to place; an empty shape accepts any type, and
  // the loops below then do nothing.
  if (nrow > 0 && ncol > 0 && type != 0 && type != 1)
    errorR("MatrixRect: MatrixRect::MatrixRect(nrow, ncol, a, type) error. Unknown type argument");
  allocate(nrow, ncol, kOomData);
  if (type == 0) {
    for (int k = 0; k < _length; k++) _a[k] = a[k];
  } else {
    for (int j = 0; j < _ncol; j++)
      for (int i = 0; i < _nrow; i++) _a[i + j * _nrow] = a[i * _ncol + j];
  }
}

template <>
MatrixRect<double>::MatrixRect(const int& nrow, const int& ncol, const double* b,
                               const double* c, const int& type)
    : _nrow(0), _ncol(0), _length(0), _a(nullptr) {
  if (nrow < 0 || ncol < 0 || (nrow > 0 && ncol > 0 && type != 0 && type != 1))
    errorR("MatrixRect: MatrixRect::MatrixRect(nrow, ncol, b, c, type) error");
  allocate(nrow, ncol, kOomProduct);
  if (type == 0) {
    for (int j = 0; j < _ncol; j++)
      for (int i = 0; i < _nrow; i++) _a[i + j * _nrow] = b[i] * c[j];
  } else {
    for (int k = 0; k < _length; k++) _a[k] = b[k] * c[k];
  }
}

template <typename T>
MatrixRect<T>::MatrixRect(const MatrixRect<T>& A)
    : _nrow(0), _ncol(0), _length(0), _a(nullptr) {
  allocate(A._nrow, A._ncol, kOomCopy);
  for (int k = 0; k < _length; k++) _a[k] = A._a[k];
}

// The new storage is taken before the old one is given up, so a failed
// allocation leaves the target as it was.
template <typename T>
MatrixRect<T>& MatrixRect<T>::operator=(const MatrixRect<T>& A) {
  // Only saves a copy: the elements are read before the old storage is freed, so self-assignment
  // would also work without this test.
  if (this == &A) return *this;
  T* fresh = zeroedStorage<T>(A._length, kOomAssign);
  for (int k = 0; k < A._length; k++) fresh[k] = A._a[k];
  if (_length) std::free(_a);
  _a = fresh;
  _nrow = A._nrow;
  _ncol = A._ncol;
  _length = A._length;
  return *this;
}

template <typename T>
MatrixRect<T>::~MatrixRect() {
  if (_length) std::free(_a);
}

template <>
void MatrixRect<double>::bA(const MatrixRect<double>* b, const MatrixRect<double>* A,
                            const int& start) {
  const int nr = A->_nrow;
  const double* bb = b->_a + start;
  for (int j = 0; j < A->_ncol; j++) {
    const double* Aj = A->_a + j * nr;
    double s = 0.0;
    for (int i = 0; i < nr; i++) s += bb[i] * Aj[i];
    _a[j] = s;
  }
}

// Entry (c, j) is the dot product of column j of A with the c-th block of nr values in b, counted
// from start. Blocks are spaced by A's row count, not b's: with nr = 3 and start = 0, row 1 reads
// b from index 3.
template <>
void MatrixRect<double>::bA2(const MatrixRect<double>* b, const MatrixRect<double>* A,
                             const int& start) {
  const int nr = A->_nrow;
  for (int j = 0; j < A->_ncol; j++) {
    const double* Aj = A->_a + j * nr;
    for (int c = 0; c < _nrow; c++) {
      const double* bc = b->_a + start + c * nr;
      double s = 0.0;
      for (int i = 0; i < nr; i++) s += bc[i] * Aj[i];
      _a[c + j * _nrow] = s;
    }
  }
}

// Column e of B, entered at row start, multiplies the next n[e] columns of A, while k runs on
// across the groups. With ni = {2, 1}, A's columns 0 and 1 meet B's column 0 and column 2 meets
// B's column 1.
template <>
void MatrixRect<double>::BAcolProd(const MatrixRect<double>* B, const MatrixRect<int>* ni,
                                   const MatrixRect<double>* A, const int& start) {
  const int nr = A->_nrow;
  const int* n = ni->aP();
  int k = 0;
  for (int e = 0; e < ni->length(); e++) {
    const double* Be = B->_a + start + e * B->_nrow;
    for (int m = 0; m < n[e]; m++, k++) {
      const double* Ak = A->_a + k * nr;
      double s = 0.0;
      for (int i = 0; i < nr; i++) s += Ak[i] * Be[i];
      _a[k] = s;
    }
  }
}

// Same grouping as BAcolProd, but each column of B holds _nrow vectors of length nr stacked from
// row start, so it needs at least start + _nrow * nr rows. Vector c fills row c of the result.
template <>
void MatrixRect<double>::BAcolProd2(const MatrixRect<double>* B, const MatrixRect<int>* ni,
                                    const MatrixRect<double>* A, const int& start) {
  const int nr = A->_nrow;
  const int* n = ni->aP();
  int k = 0;
  for (int e = 0; e < ni->length(); e++) {
    const double* Be = B->_a + start + e * B->_nrow;
    for (int m = 0; m < n[e]; m++, k++) {
      const double* Ak = A->_a + k * nr;
      for (int c = 0; c < _nrow; c++) {
        const double* Bec = Be + c * nr;
        double s = 0.0;
        for (int i = 0; i < nr; i++) s += Ak[i] * Bec[i];
        _a[c + k * _nrow] = s;
      }
    }
  }
}

// Sums are kept in double, so an int matrix cannot overflow here. An empty matrix has no rows and
// no columns, so neither loop reaches its division.
template <typename T>
void MatrixRect<T>::mean(double* Mean, const int& margin) const {
  if (margin == 1) {
    for (int i = 0; i < _nrow; i++) {
      double s = 0.0;
      for (int j = 0; j < _ncol; j++) s += _a[i + j * _nrow];
      Mean[i] = s / _ncol;
    }
  } else if (margin == 2) {
    for (int j = 0; j < _ncol; j++) {
      double s = 0.0;
      for (int i = 0; i < _nrow; i++) s += _a[i + j * _nrow];
      Mean[j] = s / _nrow;
    }
  } else {
    errorR("MatrixRect: MatrixRect::mean(Mean, margin) error. Incorrect margin argument");
  }
}

// Inverse of the constructor that takes a and type: the same type gives back the same array order.
template <typename T>
void MatrixRect<T>::mat2array(T* a, const int& type) const {
  if (type == 0) {
    for (int k = 0; k < _length; k++) a[k] = _a[k];
  } else if (type == 1) {
    for (int j = 0; j < _ncol; j++)
      for (int i = 0; i < _nrow; i++) a[i * _ncol + j] = _a[i + j * _nrow];
  } else {
    errorR("MatrixRect: MatrixRect::mat2array(a, type) error. Unknown type argument");
  }
}

template <>
void MatrixRect<double>::print(const int& header, const int& maxcol) const {
  if (header) Host::print("Matrix (nrow=%d, ncol=%d):\n", _nrow, _ncol);
  printBody(_a, _nrow, _ncol, _length, maxcol, [](double x) { Host::print("%5g  ", shown(x)); });
}

template <>
void MatrixRect<int>::printI(const int& header, const int& maxcol) const {
  if (header) Host::print("Matrix (nrow=%d, ncol=%d):\n", _nrow, _ncol);
  printBody(_a, _nrow, _ncol, _length, maxcol, [](int x) { Host::print("%5d  ", x); });
}

// The header declares both instantiations extern, so their code is emitted here. Members defined
// above for one element type only, such as bA, are not generated for the other.
template class MatrixRect<double>;
template class MatrixRect<int>;
