/*
 * Allocates each thread's scratch and the per-cluster arrays of the phased steps up front, so the
 * pool tasks find their storage in place, indexed by slot or cluster.
 */
#include "model/clusterSteps.h"

namespace clusterSteps {

Store::Store(const ThreadPool& pool, int d, int N, const int* ni, int workLength)
    : slots(pool.size()), start(N), out(N), llCur(N), anyZero(N) {
  const int d1 = d > 0 ? d : 1;
  for (Slot& s : slots) {
    s.U = MatrixRect<double>(1, d1);
    s.work = MatrixRect<double>(1, workLength > 0 ? workLength : 1);
    s.ThetaWork = MatrixRect<double>(1, d1);
    s.ThetaBar = MatrixRect<double>(1, d1);
    s.REWMean = MatrixRect<double>(1, d1);
    s.I = MatrixLT<double>(d1);
  }
  // Running sum: sizes 3, 2, 4 give starts 0, 3, 5.
  for (int k = 0, at = 0; k < N; at += ni[k], k++) start[k] = at;
  z = MatrixRect<double>(d1, N > 0 ? N : 1);
  ThetaProp = MatrixRect<double>(d1, N > 0 ? N : 1);
}

}  // namespace clusterSteps
