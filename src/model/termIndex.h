// The observations of each level of a random-effect term whose levels are not
// contiguous in the data (a crossed or nested term beside the clusters the
// data are sorted by). Built once: a stable counting sort of the level codes
// gives the term order (observations level by level, in data order within a
// level), in which the term's random-effects object keeps its design and
// predictor; per-iteration values move between the two orders by gather and
// scatter, never by a search.
#ifndef MORVEX_MODEL_TERMINDEX_H
#define MORVEX_MODEL_TERMINDEX_H

#include <vector>

#include "core/MatrixRect.h"

class TermIndex {
 public:
  TermIndex() {}
  // level: n codes in 1..N (checked by the caller); every level observed.
  TermIndex(const int* level, int n, int N);

  int n() const { return static_cast<int>(_perm.size()); }
  const int* ni() const { return _ni.data(); }  // observations per level
  const int* perm() const { return _perm.data(); }  // term position -> observation
  const int* inv() const { return _inv.data(); }    // observation -> term position

  // out (term order) from in (data order), w values per observation.
  template <typename T>
  void gather(T* out, const T* in, int w) const {
    const int m = n();
    for (int j = 0; j < m; j++) {
      const T* src = in + static_cast<long long>(_perm[j]) * w;
      for (int c = 0; c < w; c++) out[j * static_cast<long long>(w) + c] = src[c];
    }
  }
  // out (data order) from in (term order).
  template <typename T>
  void scatter(T* out, const T* in, int w) const {
    const int m = n();
    for (int j = 0; j < m; j++) {
      T* dst = out + static_cast<long long>(_perm[j]) * w;
      for (int c = 0; c < w; c++) dst[c] = in[j * static_cast<long long>(w) + c];
    }
  }

 private:
  std::vector<int> _perm, _inv, _ni;
};

// A C x n offset made of a block's predictor (C x n) and a value common to
// all logits (1 x n, the further terms' predictors summed), formed into
// storage of its own; off: the block's predictor alone.
class CommonOffset {
 public:
  void set(const double* common, int n, int C) {
    _common = common;
    _n = n;
    _C = C;
    _out = MatrixRect<double>(C, n);
  }
  bool on() const { return _common != nullptr; }
  const double* of(const MatrixRect<double>& base) {
    if (!_common) return base.aP();
    double* o = _out.aP();
    const double* b = base.aP();
    for (int i = 0; i < _n; i++)
      for (int c = 0; c < _C; c++) o[c + _C * i] = b[c + _C * i] + _common[i];
    return o;
  }
  const MatrixRect<double>* ofMatrix(const MatrixRect<double>& base) {
    if (!_common) return &base;
    of(base);
    return &_out;
  }

 private:
  const double* _common = nullptr;
  int _n = 0, _C = 1;
  MatrixRect<double> _out;
};

#endif
