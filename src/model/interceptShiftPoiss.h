// The location move of a single G-spline random intercept in the Poisson
// mixed model: the fixed intercept (the last fixed coefficient, a row of ones
// of X) up by delta and every random intercept down by delta, drawn with the
// allocations summed out (gsplineCollapsed.h); the likelihood is flat along
// that line, and the predictors and expected counts are formed afresh once
// after an accepted move. The caller draws the allocations right after.
#ifndef MORVEX_MODEL_INTERCEPTSHIFTPOISS_H
#define MORVEX_MODEL_INTERCEPTSHIFTPOISS_H

#include "model/PredictorPoiss.h"
#include "model/RandomPoiss.h"

class Gspline2;

class InterceptShiftPoiss {
 public:
  InterceptShiftPoiss();
  // errorR unless R holds one G-spline random effect with a row of ones of its
  // X, F's last coefficient has a row of ones of X, and hierCenter is 0.
  InterceptShiftPoiss(const PredictorPoiss& F, const RandomPoiss& R, const int& hierCenter);

  // One move; F's coefficients and predictor, R's effects and predictor, mu
  // and *ll follow an accepted delta. offsetTot: n values of work, offset the
  // caller's offsets; g the G-spline of R's effects. locate (g itself): the
  // mixture's location moves with the shift (gsplineLocation.h).
  void update(double* ll, PredictorPoiss* F, RandomPoiss* R, double* mu, double* offsetTot,
              const double* offset, const int* y, const double* logYfact,
              const Gspline2& g, Gspline2* locate = nullptr) const;
};

#endif
