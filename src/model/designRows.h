// Rows of a design matrix that the moves look for.
#ifndef MORVEX_MODEL_DESIGNROWS_H
#define MORVEX_MODEL_DESIGNROWS_H

// The first of the `rows` rows of the rows x n column-major matrix A whose
// entries are all one (an intercept), or -1 (also without observations).
inline int rowOfOnes(const double* A, int rows, int n) {
  for (int j = 0; j < rows; j++) {
    bool ones = n > 0;
    for (int i = 0; i < n && ones; i++) ones = A[j + static_cast<long long>(rows) * i] == 1.0;
    if (ones) return j;
  }
  return -1;
}

#endif
