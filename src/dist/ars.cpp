#include "dist/ars.h"

#include <R.h>
#include <Rmath.h>

#include <cmath>

#include "core/hostGuard.h"
#include "core/returnR.h"

namespace {

const double floatMax = 3.4028234663852886e38;  // stands for an infinite quantile

// exp(t), with exponents below -emax taken as 0.
inline double expc(double t, double emax) { return t < -emax ? 0.0 : std::exp(t); }

// Views of the unpacked work arrays with 1-based positions.
struct Hull {
  // ipt[p - 1] is the position of the next abscissa to the right and 0 ends the list, so positions
  // start at 1. Points keep the slot they arrived in; only the links are sorted.
  int* ipt;
  // Per abscissa: its place, log density and slope, then the right end of its segment, the
  // envelope value there and the cumulative mass up to it, a share of the total once update_ is
  // done.
  double *x, *hx, *hpx, *z, *huz, *scum;
  int lb, ub;
  double xlb, hulb, xub, huub, huzmax, cu, eps, emax;

  int& next(int p) const { return ipt[p - 1]; }
  double& X(int p) const { return x[p - 1]; }
  double& H(int p) const { return hx[p - 1]; }
  double& HP(int p) const { return hpx[p - 1]; }
  double& Z(int p) const { return z[p - 1]; }
  double& HZ(int p) const { return huz[p - 1]; }
  double& S(int p) const { return scum[p - 1]; }

  // Ends of the segment of abscissa p (prev: the abscissa to its left, 0 for
  // the first); infinite where unbounded.
  void ends(int p, int prev, double* a, double* b) const {
    *a = prev ? Z(prev) : lb ? xlb : R_NegInf;
    *b = next(p) ? Z(p) : ub ? xub : R_PosInf;
  }

  // The tangent of abscissa p at t: the envelope on p's segment.
  double tangent(int p, double t) const { return H(p) + (t - X(p)) * HP(p); }

  // The envelope on p's segment falls away from one end, `hi`, at rate k
  // (k = 0: flat, hi the left end). Masses and inversions are taken from that
  // end with expm1/log1p: written as a difference of the end values, a nearly
  // flat segment (an abscissa at the mode) loses its whole mass to rounding.
  void shape(int p, int prev, double* a, double* b, double* hi, double* k) const {
    ends(p, prev, a, b);
    const double s = HP(p);
    const bool flat = std::fabs(s) < eps;
    *k = flat ? 0.0 : std::fabs(s);
    *hi = flat || s < 0 ? *a : *b;
    if (flat && !std::isfinite(*a)) *hi = *b;
  }

  // Mass of exp(envelope - huzmax) on the segment of p; infinite for a flat
  // unbounded segment or a tail rising towards infinity (possible only before
  // the end checks of initial_).
  double mass(int p, int prev) const {
    double a, b, hi, k;
    shape(p, prev, &a, &b, &hi, &k);
    if (!std::isfinite(hi)) return R_PosInf;
    const double w = b - a;
    const double spread = k == 0.0 ? w : std::isfinite(w) ? -std::expm1(-k * w) / k : 1.0 / k;
    return expc(tangent(p, hi) - huzmax, emax) * spread;
  }

  // The point t of the segment of p where the mass from the segment start
  // reaches target (unnormalised).
  double invert(int p, int prev, double target) const {
    double a, b, hi, k;
    shape(p, prev, &a, &b, &hi, &k);
    const bool fromRight = hi == b && k > 0.0;
    const double r = fromRight ? mass(p, prev) - target : target;  // mass between hi and t
    const double height = std::isfinite(hi) ? expc(tangent(p, hi) - huzmax, emax) : 0.0;
    // d, the distance of t from hi, is flatWidth when k = 0; a damaged
    // envelope (NaN) stays NaN for the caller to see
    const double flatWidth = height == 0 ? R_PosInf : r / height;
    double d;
    if (k == 0.0)
      d = flatWidth;
    else
      d = k * flatWidth >= 1 ? R_PosInf : -std::log1p(-k * flatWidth) / k;
    double t = fromRight ? b - d : a + d;
    if (t < a) t = a;  // rounding at the segment ends
    if (t > b) t = b;
    return t;
  }
};

[[noreturn]] void infiniteWalk() {
  errorR("Trap in ARS: infinite while in update_ of ars near l. 810");
}

}  // namespace

extern "C" {

void intersection_(double* x1, double* y1, double* yp1, double* x2, double* y2, double* yp2,
                   double* z1, double* hz1, double* eps, int* ifault) {
  *ifault = 0;
  // A concave function lies below its tangents, so a point above the other point's tangent shows
  // that the log density is not concave.
  if (*y1 > *y2 + *yp2 * (*x1 - *x2) || *y2 > *y1 + *yp1 * (*x2 - *x1)) {
    *ifault = 5;
    return;
  }
  // Nearly parallel tangents get the midpoint, which avoids dividing by dh. Otherwise z1 is
  // measured from the steeper point and its height is read off the flatter tangent, where an error
  // in z1 counts least. Points 0 and 2 of height 0 with slopes 1 and -1 meet at 1 with height 1.
  const double dh = *yp2 - *yp1;
  if (std::fabs(dh) <= *eps) {
    *z1 = 0.5 * (*x1 + *x2);
    *hz1 = 0.5 * (*y1 + *y2);
  } else if (std::fabs(*yp2) > std::fabs(*yp1)) {
    *z1 = *x2 + (*y1 - *y2 + *yp1 * (*x2 - *x1)) / dh;
    *hz1 = *y1 + (*z1 - *x1) * *yp1;
  } else {
    *z1 = *x1 + (*y1 - *y2 + *yp2 * (*x2 - *x1)) / dh;
    *hz1 = *y2 + (*z1 - *x2) * *yp2;
  }
  if (*z1 < *x1 || *z1 > *x2) *ifault = 7;
}

void update_(int* n, int* ilow, int* ihigh, int* ipt, double* scum, double* cu, double* x,
             double* hx, double* hpx, double* z, double* huz, double* huzmax, double* emax,
             int* lb, double* xlb, double* hulb, int* ub, double* xub, double* huub, int* ifault,
             double* eps, double* alcu) {
  Hull e{ipt, x, hx, hpx, z, huz, scum, *lb, *ub, *xlb, 0, *xub, 0, 0, 0, *eps, *emax};
  *ifault = 0;
  const int k = ++*n;
  const int maxSteps = k + 1;

  // 1. Link the new point into the list.
  int left = 0, right = 0;
  if (e.X(k) < e.X(*ilow)) {
    right = *ilow;
  } else {
    left = *ilow;
    for (int steps = 0; e.next(left) && e.X(e.next(left)) < e.X(k); left = e.next(left))
      if (++steps > maxSteps) infiniteWalk();
    right = e.next(left);
  }
  // Slopes must not increase from left to right. The test comes before the links change, so the
  // list is still the old one after this fault.
  if ((left && e.HP(k) > e.HP(left)) || (right && e.HP(k) < e.HP(right))) {
    *ifault = 5;
    return;
  }
  e.next(k) = right;
  if (left)
    e.next(left) = k;
  else
    *ilow = k;
  if (!right) *ihigh = k;

  // 2. The tangent intersections with the new point, and the bound values.
  if (left) {
    // Z(left) held the crossing with the old right neighbour; the new point replaces it by two
    // crossings, Z(left) and Z(k).
    intersection_(&e.X(left), &e.H(left), &e.HP(left), &e.X(k), &e.H(k), &e.HP(k), &e.Z(left),
                  &e.HZ(left), eps, ifault);
    if (*ifault) return;
  }
  if (right) {
    intersection_(&e.X(k), &e.H(k), &e.HP(k), &e.X(right), &e.H(right), &e.HP(right), &e.Z(k),
                  &e.HZ(k), eps, ifault);
    if (*ifault) return;
  }
  if (*lb) *hulb = e.H(*ilow) + (*xlb - e.X(*ilow)) * e.HP(*ilow);
  if (*ub) {
    *huub = e.H(*ihigh) + (*xub - e.X(*ihigh)) * e.HP(*ihigh);
    e.Z(*ihigh) = *xub;
    e.HZ(*ihigh) = *huub;
  }
  e.hulb = *hulb;
  e.huub = *huub;

  // 3. The largest envelope value.
  double hm = R_NegInf;
  int steps = 0;
  // A concave piecewise linear envelope peaks at a crossing or at a bound. The last abscissa has
  // no crossing to its right, so the walk stops before it.
  for (int p = *ilow; e.next(p); p = e.next(p)) {
    if (++steps > maxSteps) infiniteWalk();
    if (e.HZ(p) > hm) hm = e.HZ(p);
  }
  if (*lb && *hulb > hm) hm = *hulb;
  if (*ub && *huub > hm) hm = *huub;
  *huzmax = e.huzmax = hm;

  // 4. Cumulative masses along the list.
  double total = 0;
  steps = 0;
  for (int p = *ilow, prev = 0; p; prev = p, p = e.next(p)) {
    if (++steps > maxSteps) infiniteWalk();
    total += e.mass(p, prev);
    e.S(p) = total;
  }
  // An envelope without positive finite mass cannot be sampled from; the
  // caller must not go on with the one left from before.
  if (!(total > 0 && total < R_PosInf)) {
    *ifault = 9;
    return;
  }
  *cu = total;
  *alcu = std::log(total);

  // 5. Normalise; a left tail of no mass at double precision is dropped.
  for (int p = *ilow; p; p = e.next(p)) {
    const int nx = e.next(p);
    if (!nx) {
      e.S(p) = 1;
      break;
    }
    // Masses 1 and 3 give shares 0.25 and 1. r stays exactly 1 when the mass so far vanishes
    // against the total. Slopes do not rise to the right, so the points before p were dropped
    // already and ilow can move on by one link.
    const double r = (total - e.S(p)) / total;
    if (r == 1.0 && e.HP(nx) > 0.01)
      *ilow = nx;
    else
      e.S(p) = 1 - r;
  }
}

void initial_(int* ns, int* m, double* emax, double* x, double* hx, double* hpx, int* lb,
              double* xlb, int* ub, double* xub, int* ifault, int* iwv, double* rwv) {
  const double eps = std::exp(-*emax);
  if (*m < 1 || (*m == 1 && !*lb && !*ub)) {
    *ifault = 1;
    return;
  }
  if (*ns < *m) {
    *ifault = 2;
    return;
  }
  *ifault = 0;
  // One slot more than ns, because spl1_ writes its proposal to position n + 1 even when the
  // envelope is full.
  const int nn = *ns + 1;
  const double lo = *lb ? *xlb : 0, hi = *ub ? *xub : 0;
  const double hulb = (lo - x[0]) * hpx[0] + hx[0], huub = (hi - x[0]) * hpx[0] + hx[0];
  double huzmax = hx[0];
  if (*lb && *ub)
    huzmax = hulb > huub ? hulb : huub;
  else if (*lb)
    huzmax = hulb;
  else if (*ub)
    huzmax = huub;

  // sample_ and quantile_ read these positions by number, so the layout must change in all three
  // together. iwv needs ns + 7 ints and rwv 6 ns + 15 doubles, which is 17 and 75 for ns = 10.
  iwv[0] = 1;  // ilow
  iwv[1] = 1;  // ihigh
  iwv[2] = *ns;
  iwv[3] = 1;  // n
  iwv[4] = *lb ? 1 : 0;
  iwv[5] = *ub ? 1 : 0;
  int* ipt = iwv + 6;
  for (int i = 0; i < nn; i++) ipt[i] = 0;

  rwv[0] = hulb;
  rwv[1] = huub;
  rwv[2] = *emax;
  rwv[3] = eps;
  rwv[6] = huzmax;
  rwv[7] = lo;
  rwv[8] = hi;
  double *z = rwv + 9, *huz = z + nn, *scum = huz + nn, *xs = scum + nn, *hxs = xs + nn,
         *hpxs = hxs + nn;
  for (int i = 0; i < nn; i++) z[i] = huz[i] = scum[i] = xs[i] = hxs[i] = hpxs[i] = 0;
  for (int i = 0; i < *m; i++) {
    xs[i] = x[i];
    hxs[i] = hx[i];
    hpxs[i] = hpx[i];
  }
  if (*ub) {
    z[0] = hi;
    huz[0] = huub;
  }
  scum[0] = 1;

  // The mass of the one-point envelope; update_ recomputes it for m > 1.
  Hull one{ipt, xs, hxs, hpxs, z, huz, scum, iwv[4], iwv[5], lo, hulb, hi, huub, huzmax, 0, eps,
           *emax};
  double cu = one.mass(1, 0);
  rwv[4] = cu;
  rwv[5] = cu > 0 ? std::log(cu) : 0;
  bool massFault = !(cu > 0 && cu < R_PosInf);

  // Before the last point the envelope may be unbounded: only the mass of the
  // final one counts.
  for (int k = 2; k <= *m; k++) {
    // Pass k inserts the point already copied to slot k. The pointers lead into iwv and rwv, so
    // the stored state itself advances, including n and the list ends.
    update_(&iwv[3], &iwv[0], &iwv[1], ipt, scum, &rwv[4], xs, hxs, hpxs, z, huz, &rwv[6],
            &rwv[2], &iwv[4], &rwv[7], &rwv[0], &iwv[5], &rwv[8], &rwv[1], ifault, &rwv[3],
            &rwv[5]);
    massFault = *ifault == 9;
    if (massFault)
      *ifault = 0;
    else if (*ifault)
      return;
  }
  // An unbounded left tail needs a rising first tangent and an unbounded right tail a falling last
  // one, or the mass is infinite. The outermost points are known only once all are linked.
  if (!*lb && hpxs[iwv[0] - 1] < eps)
    *ifault = 3;
  else if (!*ub && hpxs[iwv[1] - 1] > -eps)
    *ifault = 4;
  else if (massFault)
    *ifault = 9;
}

void splhull_(double* u, int* ipt, int* ilow, int* lb, double* xlb, double* hulb, int* ub,
              double* xub, double* huz, double* huzmax, double* cu, double* x, double* hx,
              double* hpx, double* z, double* scum, double* eps, double* emax, double* beta,
              int* i, int* j) {
  const Hull e{ipt, x, hx, hpx, z, huz, scum, *lb, *ub, *xlb, *hulb, *xub, 0, *huzmax, *cu,
               *eps, *emax};
  int p = *ilow, prev = 0;
  // Finds the first segment whose share reaches u. With shares 0.25 and 1 and cu = 4, u = 0.5
  // picks the second and asks invert for a mass of 0.25 * 4 = 1.
  while (e.S(p) < *u && e.next(p)) {
    prev = p;
    p = e.next(p);
  }
  const double below = prev ? e.S(prev) : 0.0;
  *beta = e.invert(p, prev, (*u - below) * *cu);
  *i = p;
  *j = prev;
}

void spl1_(int* ns, int* n, int* ilow, int* ihigh, int* ipt, double* scum, double* cu,
           double* x, double* hx, double* hpx, double* z, double* huz, double* huzmax, int* lb,
           double* xlb, double* hulb, int* ub, double* xub, double* huub, ars_logdens_fn h,
           const double* pars, const int* ipars, double* beta, int* ifault, double* emax,
           double* eps, double* alcu) {
  *ifault = 0;
  const int maxAttempt = 3 * *ns;
  for (int attempt = 0; attempt < maxAttempt; attempt++) {
    double u1 = unif_rand();
    if (u1 == 0) {
      *ifault = 6;
      return;
    }
    double xs;
    int i, j;
    splhull_(&u1, ipt, ilow, lb, xlb, hulb, ub, xub, huz, huzmax, cu, x, hx, hpx, z, scum, eps,
             emax, &xs, &i, &j);
    const double u2 = unif_rand();
    if (u2 == 0) *ifault = 6;  // reported after this attempt
    const double l2 = std::log(u2);
    const double U = hx[i - 1] + (xs - x[i - 1]) * hpx[i - 1] - *huzmax;

    bool accept = false;
    if (xs > x[*ilow - 1] && xs < x[*ihigh - 1]) {  // the squeeze exists here
      const int a = xs < x[i - 1] ? j : i, b = xs < x[i - 1] ? i : ipt[i - 1];
      if (a && b) {
        // The chord between two points lies below a concave log density, so passing this test
        // accepts xs without a call to h.
        const double L = hx[a - 1] + (xs - x[a - 1]) * (hx[b - 1] - hx[a - 1]) /
                                         (x[b - 1] - x[a - 1]) -
                         *huzmax;
        accept = l2 < L - U;
      }
    }
    if (!accept) {
      const int k = *n + 1;
      x[k - 1] = xs;
      h(&x[k - 1], &hx[k - 1], &hpx[k - 1], pars, ipars);
      // Decided before update_ runs, because U and this test use the old envelope and the old
      // huzmax.
      accept = l2 < hx[k - 1] - *huzmax - U;
      // An evaluated point refines the envelope even if it was accepted. With ns points stored
      // nothing is added, and the next evaluation overwrites the spare slot.
      if (*n < *ns) {
        int fault = 0;
        update_(n, ilow, ihigh, ipt, scum, cu, x, hx, hpx, z, huz, huzmax, emax, lb, xlb, hulb,
                ub, xub, huub, &fault, eps, alcu);
        if (fault) {
          *ifault = fault;
          return;
        }
      }
    }
    if (accept) {
      *beta = xs;
      return;
    }
    if (*ifault) return;
  }
  *ifault = 8;
}

void sample_(int* iwv, double* rwv, ars_logdens_fn h, const double* pars, const int* ipars,
             double* beta, int* ifault) {
  const int nn = iwv[2] + 1;
  double* z = rwv + 9;
  spl1_(&iwv[2], &iwv[3], &iwv[0], &iwv[1], iwv + 6, z + 2 * nn, &rwv[4], z + 3 * nn,
        z + 4 * nn, z + 5 * nn, z, z + nn, &rwv[6], &iwv[4], &rwv[7], &rwv[0], &iwv[5], &rwv[8],
        &rwv[1], h, pars, ipars, beta, ifault, &rwv[2], &rwv[3], &rwv[5]);
}

void quantile_(int* iwv, double* rwv, int* nprob, double* prob, double* q) {
  const int k = *nprob;
  if (k < 1) return;
  const int nn = iwv[2] + 1;
  double* z = rwv + 9;
  const Hull e{iwv + 6, z + 3 * nn, z + 4 * nn, z + 5 * nn, z, z + nn, z + 2 * nn, iwv[4],
               iwv[5], rwv[7], rwv[0], rwv[8], rwv[1], rwv[6], rwv[4], rwv[3], rwv[2]};
  const double eps = e.eps;

  // Every probability is checked before anything is written.
  for (int i = 0; i < k; i++)
    if (std::isnan(prob[i])) errorR("C++ Error: Not a probability supplied to quantile_.", 99);
  // Looking at the two ends is enough for the range, as the next loop insists on nondecreasing
  // order.
  if ((prob[0] <= eps && prob[0] < 0) || (prob[k - 1] >= 1 - eps && prob[k - 1] > 1))
    errorR("C++ Error: Not a probability supplied to quantile_.", 99);
  for (int i = 1; i < k; i++)
    if (prob[i] < prob[i - 1]) errorR("C++ Error: Probabilities not sorted in quantile_.", 99);

  int first = 0, last = k - 1;
  if (prob[0] <= eps) q[first++] = e.lb ? e.xlb : -floatMax;
  // The test first <= last keeps a single probability from being assigned twice.
  if (first <= last && prob[last] >= 1 - eps) q[last--] = e.ub ? e.xub : floatMax;

  int p = iwv[0], prev = 0;
  for (int i = first; i <= last; i++) {
    // Sorted probabilities let the walk go on from the last segment, so the list is passed at most
    // once in total.
    while (e.S(p) < prob[i] && e.next(p)) {
      prev = p;
      p = e.next(p);
    }
    const double below = prev ? e.S(prev) : 0.0;
    q[i] = e.invert(p, prev, (prob[i] - below) * e.cu);
    if (!std::isfinite(q[i])) {
      Host::printErr("Quantile equal to %f in quantile_ of ars  ", q[i]);
      errorR("Trap in ARS: NaN is not allowed");
    }
  }
}

}  // extern "C"
