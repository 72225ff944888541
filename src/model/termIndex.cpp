/*
 * Sorts observations by level through counts and start positions: codes 2, 1, 2 give _perm 1, 0,
 * 2.
 */
#include "model/termIndex.h"

TermIndex::TermIndex(const int* level, int n, int N) : _perm(n), _inv(n), _ni(N, 0) {
  for (int i = 0; i < n; i++) _ni[level[i] - 1]++;
  std::vector<int> next(N, 0);
  for (int k = 1; k < N; k++) next[k] = next[k - 1] + _ni[k - 1];
  for (int i = 0; i < n; i++) {
    const int j = next[level[i] - 1]++;
    _perm[j] = i;
    _inv[i] = j;
  }
}
