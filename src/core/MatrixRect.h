// Rectangular column-major matrix owning calloc'ed storage (deep copies).
// Element (i, j) is at a[i + j * nrow]. A matrix with no elements holds a null
// pointer and has nrow = ncol = 0.
#ifndef MORVEX_CORE_MATRIXRECT_H
#define MORVEX_CORE_MATRIXRECT_H

#include <utility>

#include "core/returnR.h"

template <typename T>
class MatrixRect {
 private:
  int _nrow;
  int _ncol;
  int _length;
  T* _a;

  // Takes the shape and zeroed storage (none for 0 elements); sizes >= 0.
  void allocate(const int& nrow, const int& ncol, const char* outOfMemory);

 public:
  MatrixRect();
  MatrixRect(const int& nrow, const int& ncol);
  // type 0: a column by column; type 1: a row by row.
  MatrixRect(const int& nrow, const int& ncol, const T* a, const int& type);
  // double only. type 0: outer product b c'; type 1: element-wise b[k] * c[k].
  MatrixRect(const int& nrow, const int& ncol, const T* b, const T* c, const int& type);
  MatrixRect(const MatrixRect<T>& A);
  MatrixRect<T>& operator=(const MatrixRect<T>& A);
  // A move leaves the source empty; an assignment from a temporary takes over
  // its storage; swap exchanges two matrices' storage without copying.
  MatrixRect(MatrixRect<T>&& A) noexcept
      : _nrow(A._nrow), _ncol(A._ncol), _length(A._length), _a(A._a) {
    A._nrow = A._ncol = A._length = 0;
    A._a = nullptr;
  }
  MatrixRect<T>& operator=(MatrixRect<T>&& A) noexcept {
    swap(A);
    return *this;
  }
  void swap(MatrixRect<T>& A) noexcept {
    std::swap(_nrow, A._nrow);
    std::swap(_ncol, A._ncol);
    std::swap(_length, A._length);
    std::swap(_a, A._a);
  }
  ~MatrixRect();

  // Plain readers, unchecked.
  int nrow() const { return _nrow; }
  int ncol() const { return _ncol; }
  int length() const { return _length; }
  T* aP() { return _a; }
  const T* aP() const { return _a; }

  // Checked element access (flag 1 on a bad index).
  T& a(const int& i) {
    if (i < 0 || i >= _length) errorR("MatrixRect: Function 'a(i)' error");
    return _a[i];
  }
  const T& a(const int& i) const {
    if (i < 0 || i >= _length) errorR("MatrixRect: Function 'a(i)' error");
    return _a[i];
  }
  T& a(const int& i, const int& j) {
    if (i < 0 || i >= _nrow || j < 0 || j >= _ncol) errorR("MatrixRect: Function 'a(i, j)' error");
    return _a[i + j * _nrow];
  }
  const T& a(const int& i, const int& j) const {
    if (i < 0 || i >= _nrow || j < 0 || j >= _ncol) errorR("MatrixRect: Function 'a(i, j)' error");
    return _a[i + j * _nrow];
  }

  // ---- double members ----
  void bA(const MatrixRect<double>* b, const MatrixRect<double>* A, const int& start);
  void bA2(const MatrixRect<double>* b, const MatrixRect<double>* A, const int& start);
  void BAcolProd(const MatrixRect<double>* B, const MatrixRect<int>* ni,
                 const MatrixRect<double>* A, const int& start);
  void BAcolProd2(const MatrixRect<double>* B, const MatrixRect<int>* ni,
                  const MatrixRect<double>* A, const int& start);
  void mean(double* Mean, const int& margin) const;
  void mat2array(T* a, const int& type) const;
  void print(const int& header, const int& maxcol) const;

  void fillBy(const T& v) { for (int i = 0; i < _length; i++) _a[i] = v; }
  void divide(const T& v) { for (int i = 0; i < _length; i++) _a[i] /= v; }
  void square() { for (int i = 0; i < _length; i++) _a[i] *= _a[i]; }
  void add_A(const MatrixRect<T>* A) { for (int i = 0; i < _length; i++) _a[i] += A->_a[i]; }
  void add_A2(const T* b) { for (int i = 0; i < _length; i++) _a[i] += b[i]; }
  void subtract_A2(const T* b) { for (int i = 0; i < _length; i++) _a[i] -= b[i]; }
  // this(i, j) = A(i, j) + b[j]
  void b_plus_rowsA(const T* b, const MatrixRect<T>* A) {
    for (int j = 0; j < _ncol; j++)
      for (int i = 0; i < _nrow; i++) _a[i + j * _nrow] = A->_a[i + j * _nrow] + b[j];
  }
  T xTx() const {
    T s = 0;
    for (int i = 0; i < _length; i++) s += _a[i] * _a[i];
    return s;
  }

  // ---- int members ----
  void printI(const int& header, const int& maxcol) const;
  T max() const {
    T m = _length ? _a[0] : T(0);
    for (int i = 1; i < _length; i++) if (_a[i] > m) m = _a[i];
    return m;
  }
  T sum() const {
    T s = 0;
    for (int i = 0; i < _length; i++) s += _a[i];
    return s;
  }
  // True when some element is <= 0 (rejects clusters without observations).
  bool anyNonNeg() const {
    for (int i = 0; i < _length; i++) if (_a[i] <= 0) return true;
    return false;
  }
};

// Members that exist for one element type only.
template <>
MatrixRect<double>::MatrixRect(const int& nrow, const int& ncol, const double* b,
                               const double* c, const int& type);
template <>
void MatrixRect<double>::bA(const MatrixRect<double>* b, const MatrixRect<double>* A,
                            const int& start);
template <>
void MatrixRect<double>::bA2(const MatrixRect<double>* b, const MatrixRect<double>* A,
                             const int& start);
template <>
void MatrixRect<double>::BAcolProd(const MatrixRect<double>* B, const MatrixRect<int>* ni,
                                   const MatrixRect<double>* A, const int& start);
template <>
void MatrixRect<double>::BAcolProd2(const MatrixRect<double>* B, const MatrixRect<int>* ni,
                                    const MatrixRect<double>* A, const int& start);
template <>
void MatrixRect<double>::print(const int& header, const int& maxcol) const;
template <>
void MatrixRect<int>::printI(const int& header, const int& maxcol) const;

extern template class MatrixRect<double>;
extern template class MatrixRect<int>;

#endif
