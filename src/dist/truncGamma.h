// Left-truncated gamma draws by inversion, shared by the G-spline generators
// and the GMRF smoothing-parameter updates.
#ifndef MORVEX_DIST_TRUNCGAMMA_H
#define MORVEX_DIST_TRUNCGAMMA_H

namespace truncGamma {

// n draws from the gamma law with the given shape and scale conditioned on
// x > limit: the limit itself when (almost) no mass lies above it, plain gamma
// draws when (almost) none lies below, else qgamma of a uniform on (F, 1).
// pgamma and qgamma may warn (an R error under options(warn = 2)): the draws
// run as one protected call (core/hostGuard.h).
void draw(double* x, double shape, double scale, double limit, int n);

}  // namespace truncGamma

#endif
