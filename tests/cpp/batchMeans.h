// Means of each coordinate of a chain's draws with batch-means standard
// errors, for the tests that compare a sampler with a reference chain.
#ifndef MORVEX_TESTS_BATCHMEANS_H
#define MORVEX_TESTS_BATCHMEANS_H

#include <cmath>
#include <vector>

namespace testR {

struct Moments {
  std::vector<double> mean, se;
};

// draws[i][j]: coordinate j of draw i; the last M % batches draws are left out.
inline Moments batchMeans(const std::vector<std::vector<double>>& draws, int batches = 50) {
  const int M = int(draws.size()), p = int(draws[0].size()), size = M / batches;
  Moments m{std::vector<double>(p, 0.0), std::vector<double>(p, 0.0)};
  for (int j = 0; j < p; j++) {
    std::vector<double> bm(batches, 0.0);
    for (int b = 0; b < batches; b++) {
      for (int i = b * size; i < (b + 1) * size; i++) bm[b] += draws[i][j] / size;
      m.mean[j] += bm[b] / batches;
    }
    double v = 0.0;
    for (double x : bm) v += (x - m.mean[j]) * (x - m.mean[j]);
    m.se[j] = std::sqrt(v / (batches - 1) / batches);
  }
  return m;
}

}  // namespace testR

#endif
