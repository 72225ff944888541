/*
 * Turns the callers' two integer arrays into named settings and then builds the univariate or
 * bivariate object from them, so that the packed codes are taken apart only here.
 */
#include "gspline/GsplineRE.h"

#include "gspline/BiGspline2.h"
#include "gspline/Gspline2.h"
#include "gspline/gsplineCommon.h"

GsplineSettings GsplineSettings::decode(const int* dimPar, const int* typePar) {
  GsplineSettings g;
  g.dim = dimPar[0];
  // With no margins the defaults stand: K and order stay empty and typePar is never read.
  if (g.dim <= 0) return g;
  g.K.assign(dimPar + 1, dimPar + 1 + g.dim);
  g.locationMove = g.dim == 1 && typePar[0] >= gsplineCommon::kLocationMoveCode;
  // The location code comes off first, so the spread test below compares only what remains.
  const int update = typePar[0] - (g.locationMove ? gsplineCommon::kLocationMoveCode : 0);
  g.spreadMove = g.dim == 1 && update >= gsplineCommon::kSpreadMoveCode;
  g.trendMove = g.dim == 2 && update >= gsplineCommon::kTrendMoveCode;
  g.updateA = update - (g.spreadMove ? gsplineCommon::kSpreadMoveCode : 0) -
              (g.trendMove ? gsplineCommon::kTrendMoveCode : 0);
  // slot 1: 0 one lambda per margin, 1 a shared one, kJointLambdaCode (+ 1)
  // the same (shared, per margin) with the joint move
  const int code = typePar[1];
  g.lambdaMove = code >= gsplineCommon::kJointLambdaCode;
  g.equalLambda = code == 1 || code == gsplineCommon::kJointLambdaCode;
  g.priorLambda = typePar[2];
  g.order.assign(typePar + 3, typePar + 3 + g.dim);
  // Must run before the loop below strips the code; the first margin's slot alone decides the
  // prior for the whole object.
  if (g.order[0] >= gsplineCommon::kNullSpaceCode) g.weightPrior = gsplineCommon::NullSpace_;
  for (int& k : g.order)
    if (k >= gsplineCommon::kNullSpaceCode) k -= gsplineCommon::kNullSpaceCode;
  // With two margins the orders fill slots 3 and 4, so slot 5 is the next one.
  if (g.dim == 2) g.neighborSystem = typePar[5];
  return g;
}

std::unique_ptr<GsplineRE> GsplineRE::create(const GsplineSettings& g, const double* sigmaKnots,
                                             const int* identPar, const double* lambdaPriorPar,
                                             const double* lambdaA, const double* REInvVar) {
  if (g.dim == 2)
    return std::unique_ptr<GsplineRE>(
        new BiGspline2(g, sigmaKnots, identPar, lambdaPriorPar, lambdaA, REInvVar));
  // Every dimension other than 2 ends up here, 0 included.
  return std::unique_ptr<GsplineRE>(
      new Gspline2(g, sigmaKnots, identPar, lambdaPriorPar, lambdaA, REInvVar));
}
