// Symmetric matrix stored as its packed lower triangle (column by column),
// with a scratch array `work` of the same length for the Cholesky toolkit and
// the diagonal positions diagI[j] = j(2n - j + 1)/2. Storage is calloc'ed.
#ifndef MORVEX_CORE_MATRIXLT_H
#define MORVEX_CORE_MATRIXLT_H

#include <utility>

#include "core/hostGuard.h"
#include "core/returnR.h"

template <typename T>
class MatrixLT {
 private:
  int _nrow;
  int _length;
  T* _a;
  T* _work;
  int* _diagI;

  // Takes the order, zeroed storage (none for order 0) and diagI; nrow >= 0.
  void allocate(const int& nrow, const char* outOfMemory);

 public:
  MatrixLT();
  explicit MatrixLT(const int& nrow);
  // Outer product b b'.
  MatrixLT(const int& nrow, const T* b);
  // type 0: a is a packed lower triangle; type 1: a full column-major matrix.
  MatrixLT(const int& nrow, const T* a, const int& type);
  MatrixLT(const MatrixLT<T>& A);
  MatrixLT<T>& operator=(const MatrixLT<T>& A);
  // A move leaves the source empty (order 0); an assignment from a temporary
  // takes over its storage.
  MatrixLT(MatrixLT<T>&& A) noexcept
      : _nrow(A._nrow), _length(A._length), _a(A._a), _work(A._work), _diagI(A._diagI) {
    A._nrow = A._length = 0;
    A._a = A._work = nullptr;
    A._diagI = nullptr;
  }
  MatrixLT<T>& operator=(MatrixLT<T>&& A) noexcept {
    swap(A);
    return *this;
  }
  void swap(MatrixLT<T>& A) noexcept {
    std::swap(_nrow, A._nrow);
    std::swap(_length, A._length);
    std::swap(_a, A._a);
    std::swap(_work, A._work);
    std::swap(_diagI, A._diagI);
  }
  ~MatrixLT();

  // Plain readers, unchecked.
  int nrow() const { return _nrow; }
  int length() const { return _length; }
  T* aP() { return _a; }
  const T* aP() const { return _a; }
  T* workP() { return _work; }
  const int* diagIP() const { return _diagI; }

  // Checked element access (flag 1 on a bad index); (i, j) in either order.
  T& a(const int& i) {
    if (i < 0 || i >= _length) errorR("MatrixLT: Function 'a(i)' error");
    return _a[i];
  }
  const T& a(const int& i) const {
    if (i < 0 || i >= _length) errorR("MatrixLT: Function 'a(i)' error");
    return _a[i];
  }
  T& a(const int& i, const int& j) {
    if (i < 0 || i >= _nrow || j < 0 || j >= _nrow) errorR("MatrixLT: Function 'a(i, j)' error");
    return i >= j ? _a[_diagI[j] + i - j] : _a[_diagI[i] + j - i];
  }
  const T& a(const int& i, const int& j) const {
    if (i < 0 || i >= _nrow || j < 0 || j >= _nrow) errorR("MatrixLT: Function 'a(i, j)' error");
    return i >= j ? _a[_diagI[j] + i - j] : _a[_diagI[i] + j - i];
  }
  int diagI(const int& i) const {
    if (i < 0 || i >= _nrow) {
      Host::printErr("i=%d, _nrow=%d\n", i, _nrow);
      errorR("MatrixLT: diagI error");
    }
    return _diagI[i];
  }

  void print(const int& header) const;
  void mat2array(T* a, const int& type) const;
  void sqrtDiag(T* res) const;
};

extern template class MatrixLT<double>;

#endif
