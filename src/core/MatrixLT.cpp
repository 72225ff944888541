/*
 * Manages the storage of a packed symmetric matrix and converts it to and from plain arrays. The
 * constructors and the copy assignment obtain their three arrays through takeStorage, which also
 * fills the diagonal positions, and then copy or compute the elements. Each object owns its
 * arrays, and a zero length means there are none, which is what the destructor and the assignment
 * test before freeing.
 */
#include "core/MatrixLT.h"


#include <climits>
#include <cmath>
#include <cstdlib>

#include "core/Vek_BLAS_LAPACK.h"
#include "core/hostGuard.h"
#include "core/packedIndex.h"

namespace {

const char* const kOomOrder = "Out of memory in MatrixLT: MatrixLT::MatrixLT(nrow)";
const char* const kOomOuter = "Out of memory in MatrixLT: MatrixLT::MatrixLT(nrow, b)";
const char* const kOomData = "Out of memory in MatrixLT: MatrixLT::MatrixLT(nrow, a, type)";
const char* const kOomCopy = "Out of memory in MatrixLT: MatrixLT::MatrixLT(A)";
const char* const kOomAssign = "Out of memory in MatrixLT: MatrixLT::operator=";

// The three arrays of a matrix of order n, zeroed, with diagI filled; all
// null for order 0. Either all three are obtained or none is kept.
struct Storage {
  double* a = nullptr;
  double* work = nullptr;
  int* diagI = nullptr;
  int length = 0;
};

Storage takeStorage(int n, const char* outOfMemory) {
  Storage s;
  if (n == 0) return s;
  // The product is formed in long long because it can exceed int before the division. Order 65535
  // needs 2147450880 elements and still fits an int length; order 65536 needs 2147516416 and is
  // refused.
  const long long len = static_cast<long long>(n) * (n + 1) / 2;
  if (len > INT_MAX) errorR(outOfMemory, 99);
  s.a = static_cast<double*>(std::calloc(len, sizeof(double)));
  s.work = static_cast<double*>(std::calloc(len, sizeof(double)));
  s.diagI = static_cast<int*>(std::calloc(n, sizeof(int)));
  if (!s.a || !s.work || !s.diagI) {
    // free ignores null, so this releases whichever of the arrays were obtained.
    std::free(s.a);
    std::free(s.work);
    std::free(s.diagI);
    errorR(outOfMemory, 99);
  }
  s.length = static_cast<int>(len);
  for (int j = 0; j < n; j++) s.diagI[j] = packedDiag(j, n);
  return s;
}

}  // namespace

// Overwrites the pointers without freeing them, so it may run only on an object that holds no
// storage, as in the constructors.
template <typename T>
void MatrixLT<T>::allocate(const int& nrow, const char* outOfMemory) {
  const Storage s = takeStorage(nrow, outOfMemory);
  _nrow = nrow;
  _length = s.length;
  _a = s.a;
  _work = s.work;
  _diagI = s.diagI;
}

template <typename T>
MatrixLT<T>::MatrixLT()
    : _nrow(0), _length(0), _a(nullptr), _work(nullptr), _diagI(nullptr) {}

template <typename T>
MatrixLT<T>::MatrixLT(const int& nrow)
    : _nrow(0), _length(0), _a(nullptr), _work(nullptr), _diagI(nullptr) {
  if (nrow < 0) errorR("MatrixLT: MatrixLT::MatrixLT(nrow) error");
  allocate(nrow, kOomOrder);
}

template <typename T>
MatrixLT<T>::MatrixLT(const int& nrow, const T* b)
    : _nrow(0), _length(0), _a(nullptr), _work(nullptr), _diagI(nullptr) {
  if (nrow < 0) errorR("MatrixLT: MatrixLT::MatrixLT(nrow, b) error");
  allocate(nrow, kOomOuter);
  // k runs through the packed triangle column by column: b = (2, 3) gives 4, 6, 9.
  int k = 0;
  for (int j = 0; j < _nrow; j++)
    for (int i = j; i < _nrow; i++) _a[k++] = b[i] * b[j];
}

template <typename T>
MatrixLT<T>::MatrixLT(const int& nrow, const T* a, const int& type)
    : _nrow(0), _length(0), _a(nullptr), _work(nullptr), _diagI(nullptr) {
  if (nrow < 0) errorR("MatrixLT: MatrixLT::MatrixLT(nrow, a, type) error");
  // Checked before any storage is taken. For order 0 the type is not examined, since there is
  // nothing to copy.
  if (nrow > 0 && type != 0 && type != 1)
    errorR("MatrixLT: MatrixLT::MatrixLT(nrow, a, type) error. Unknown type argument");
  allocate(nrow, kOomData);
  if (type == 0)
    Vek_BLAS_LAPACK::copyLT(_a, a, _nrow);
  else
    Vek_BLAS_LAPACK::Rect2LT(_a, a, _nrow);
}

template <typename T>
MatrixLT<T>::MatrixLT(const MatrixLT<T>& A)
    : _nrow(0), _length(0), _a(nullptr), _work(nullptr), _diagI(nullptr) {
  // diagI depends on the order alone, so allocate has already filled it and only the elements and
  // the scratch array need copying.
  allocate(A._nrow, kOomCopy);
  for (int k = 0; k < _length; k++) {
    _a[k] = A._a[k];
    _work[k] = A._work[k];
  }
}

// The new storage is taken before the old one is given up, so a failed
// allocation leaves the target as it was.
template <typename T>
MatrixLT<T>& MatrixLT<T>::operator=(const MatrixLT<T>& A) {
  if (this == &A) return *this;
  const Storage s = takeStorage(A._nrow, kOomAssign);
  for (int k = 0; k < s.length; k++) {
    s.a[k] = A._a[k];
    s.work[k] = A._work[k];
  }
  // The old arrays go only after the copy is complete, and the self-assignment test above keeps
  // them from being freed while they are still the source.
  if (_length) {
    std::free(_a);
    std::free(_work);
    std::free(_diagI);
  }
  _nrow = A._nrow;
  _length = s.length;
  _a = s.a;
  _work = s.work;
  _diagI = s.diagI;
  return *this;
}

template <typename T>
MatrixLT<T>::~MatrixLT() {
  if (_length) {
    std::free(_a);
    std::free(_work);
    std::free(_diagI);
  }
}

template <typename T>
void MatrixLT<T>::print(const int& header) const {
  if (header) Host::print("Symmetric matrix (nrow=%d):\n", _nrow);
  Vek_BLAS_LAPACK::printLT(_a, _nrow);
}

template <typename T>
void MatrixLT<T>::mat2array(T* a, const int& type) const {
  // Uses the same type codes as the constructor from an array, but an unknown type is an error
  // here even for order 0. The caller provides the room in a.
  if (type == 0)
    Vek_BLAS_LAPACK::copyLT(a, _a, _nrow);
  else if (type == 1)
    Vek_BLAS_LAPACK::LT2Rect(a, _a, _nrow);
  else
    errorR("MatrixLT: MatrixLT::mat2array(a, type) error. Unknown type argument");
}

template <typename T>
void MatrixLT<T>::sqrtDiag(T* res) const {
  // For order 3 this reads packed positions 0, 3 and 5. There is no sign check, so a negative
  // diagonal element gives NaN.
  for (int j = 0; j < _nrow; j++) res[j] = std::sqrt(_a[_diagI[j]]);
}

// Matches the extern template in the header: the member definitions above are instantiated here,
// for double only. takeStorage hands out double arrays, so another element type would need its own
// storage code.
template class MatrixLT<double>;
