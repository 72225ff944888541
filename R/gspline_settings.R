# Settings of G-spline random effects (re_dist = "gspline" in the MCMC
# drivers): checks and defaults of the `gspline` list and the arrays the
# library's G-spline objects are built from, with the initial log-weights and
# allocations of a new chain.

#' G-spline settings of the MCMC drivers
#'
#' The \code{gspline} argument of \code{\link{mcmc_cumlogit}} and
#' \code{\link{mcmc_poisson}} with \code{re_dist = "gspline"}: a list with any
#' of the entries below; entries left out take their defaults. The G-spline
#' models the standardised random effect \eqn{(b - \mu) / d}{(b - mu) / d}
#' (\eqn{d} its scale, sampled under \code{prior_re_invvar}) as a mixture of
#' normal densities with a common standard deviation \code{sigma}, centred on
#' a grid of \eqn{2K + 1} knots per margin, whose log-weights carry a
#' difference penalty of order \code{order} with smoothing parameter
#' \eqn{\lambda}. The defaults suit standardised random effects (knots cover
#' \eqn{\pm 4.5}{+-4.5} standard deviations).
#'
#' \describe{
#'   \item{\code{K}}{half-width of the grid: \eqn{2K + 1} knots per margin
#'     (one value, or one per margin, at most 1000). Default 15 (univariate),
#'     10 (bivariate).}
#'   \item{\code{knots}}{the knots: a numeric vector of odd length, increasing
#'     (univariate), or a list of two such vectors (bivariate); overrides
#'     \code{K} and \code{delta}.}
#'   \item{\code{delta}}{distance of the equidistant default knots, centred at
#'     0. Default 0.3 (univariate), 0.4 (bivariate).}
#'   \item{\code{sigma}}{basis standard deviation (one value, or one per
#'     margin). Default 2/3 of the (smallest) knot distance of the margin.}
#' }
#' The knots must lie within \eqn{\pm 20}{+-20} and \code{sigma} in
#' \eqn{[10^{-6}, 20]}{[1e-6, 20]} (so \code{K * delta <= 20}): the scale of
#' the random effect is sampled, so a wider grid adds nothing that a rescaled
#' one cannot give, and the weight updates fail on it (the log-weights of a
#' standard normal shape at knot \eqn{k} are \eqn{-k^2/2}{-k^2/2}).
#' \describe{
#'   \item{\code{order}}{order \eqn{k} of the difference penalty, 1 to 3. Default 3
#'     (1 with \code{update = "block"}).
#'     Orders 2 and 3 leave the linear (and quadratic) trends of the
#'     log-weights unpenalised by the differences; \code{weight_prior} says
#'     what holds them.
#'     One random effect: also 0, a proper prior under which the log-weights
#'     other than the reference are independent normal with mean 0 and
#'     precision \eqn{\lambda}{lambda} (needs \code{ident = "reference"}, its
#'     default then); under a gamma(shape + 1/2, rate) prior on
#'     \eqn{\lambda}{lambda} the smoothing update is exact.}
#'   \item{\code{weight_prior}}{prior of the log-weights \eqn{a}{a}:
#'     \code{"proper"} (the default for new chains) or \code{"difference"}.
#'     \code{"proper"} adds a weak proper term on the null space of the
#'     difference operator \eqn{D}{D},
#'     \deqn{p(a \mid \lambda) \propto \exp\left(-\frac{\lambda}{2} a^\top D^\top D a -
#'       \frac{\kappa}{2} a^\top P_0 a\right),}{p(a | lambda) ~ exp(-lambda/2 a'D'Da - kappa/2 a'P0 a),}
#'     with \eqn{P_0}{P0} the orthogonal projector onto the polynomial trends of
#'     degree 1 to \eqn{k - 1} in the knot index (two random effects: their
#'     tensor products, degree below \eqn{k} in each index, without the
#'     constant), which the differences leave free. The constant trend is
#'     left out because the identifiability constraint (\code{ident}) fixes
#'     it. The factor \eqn{\kappa = 1/(L s^2)}{kappa = 1/(L s^2)}, \eqn{L}{L} the number of
#'     log-weights and \eqn{s = 3}{s = 3}, gives each trend a root mean square over
#'     the knots with prior standard deviation 3 on the log-weight scale (the
#'     standard normal shape on the default grid is a quadratic trend of root
#'     mean square 3). It is not multiplied by \eqn{\lambda}{lambda}: as the two
#'     terms act on orthogonal subspaces, the full conditional of
#'     \eqn{\lambda}{lambda} is the same gamma as without the term (shape from
#'     the rank \eqn{L - k}{L - k} of \eqn{D}{D}). For orders 0 and 1 the two priors
#'     are the same. The data identify the trends only weakly (the scale and
#'     intercept make up for them), so the one-at-a-time updates wander along
#'     them slowly within this prior; \code{update = "block"} moves along them
#'     at once.
#'     \code{"difference"} is the difference penalty alone, the prior of chains
#'     started before \code{"proper"} existed (a continued chain keeps the prior
#'     it was started with). With it, orders 2 and 3 leave the trends
#'     unpenalised; as the scale and intercept of the random effects make up
#'     for a narrower or shifted G-spline, the posterior is then not proper
#'     along those trends. The one-at-a-time updates (\code{"slice"},
#'     \code{"ars_mode"}) move along them only slowly, so the adjusted
#'     intercept and variance stay stable while the G-spline's own spread and
#'     the scale drift in long chains (in 100,000 iterations on a simulated Poisson
#'     data set the range of the log-weights grew steadily from 11 to 47, the
#'     variance of the standardised mixture fell from 0.74 to 0.25 and the scale
#'     rose from 0.77 to 1.32; under \code{"proper"} the same chain's range stayed
#'     between 7 and 12); order 1 gives a proper posterior.
#'     \code{"proper"} is not available with \code{neighbors = "interaction"},
#'     whose null space is not one of polynomial trends: there the default is
#'     \code{"difference"}.}
#'   \item{\code{lambda}}{prior of the smoothing parameter:
#'     \code{list(prior = "gamma", shape, rate)} (default shape 1, rate
#'     0.005), \code{list(prior = "sduniform", upper)}
#'     (\eqn{\lambda^{-1/2}}{lambda^(-1/2)} uniform on (0, upper)) or
#'     \code{list(prior = "fixed")}; \code{init} gives its initial value
#'     (default 1, which must exceed \code{1/upper^2} under
#'     \code{"sduniform"}).}
#'   \item{\code{update}}{how the log-weights are updated: \code{"slice"}
#'     (slice sampling, the default), \code{"ars_mode"} (adaptive rejection
#'     sampling with starting abscissae around the mode),
#'     \code{"ars_quantile"} (adaptive rejection sampling starting from
#'     quantiles of the previous iteration's hull; a result carries those
#'     abscissae as \code{gspline_abscis}, so a continued chain gives the files
#'     of one long run) or \code{"block"}
#'     (one random effect, order 1: \eqn{\lambda}{lambda} drawn, then all
#'     log-weights proposed together from a normal approximation of their
#'     full conditional and accepted by Metropolis-Hastings; default order 1).
#'     Orders 2 and 3 need \code{weight_prior = "proper"}, whose null-space term
#'     enters the normal approximation and the acceptance ratio: under
#'     \code{"difference"} they leave the linear (order 3: also the quadratic)
#'     trends of the log-weights unpenalised; with random effects, whose scale
#'     and intercept make up for a narrower or shifted G-spline, the posterior
#'     is improper along those trends (the G-spline can collapse onto one
#'     knot), and the joint moves follow them, so they are refused there. Its proposals are accepted most of
#'     the time while \eqn{\lambda}{lambda} stays well above 0 (e.g. under
#'     \code{lambda = list(shape = 10, rate = 0.1)}: 84-96\% on the example
#'     data); where the log-weights are rough (\eqn{\lambda}{lambda} near 0,
#'     possible under the default prior) they can be rejected for thousands
#'     of iterations in a row.}
#'   \item{\code{ident}}{identifiability of the log-weights: \code{"mean"}
#'     (they average 0, the univariate default for order 1 to 3) or \code{"reference"} (the
#'     one at knot \code{reference}, default 0, is 0; the only choice for two
#'     random effects).}
#'   \item{\code{neighbors}}{two random effects only: \code{"separate"}
#'     (default: differences along each margin, with one \eqn{\lambda} per
#'     margin unless \code{equal_lambda}) or \code{"interaction"} (the
#'     2 x 2 interaction penalty of order 1 with one \eqn{\lambda}).}
#'   \item{\code{equal_lambda}}{two random effects: one smoothing parameter
#'     for both margins? Default \code{TRUE}.}
#'   \item{\code{joint_lambda}}{besides the Gibbs draw of the smoothing
#'     parameter(s), move them jointly with the log-weights? Default \code{TRUE}
#'     wherever the move applies (a sampled \eqn{\lambda}{lambda}, the updates
#'     \code{"slice"}, \code{"ars_mode"} and \code{"ars_quantile"}, orders 0 and 1
#'     or \code{weight_prior = "proper"}, and for two random effects
#'     \code{neighbors = "separate"}), \code{FALSE} elsewhere, where the move is left
#'     out (under \code{"difference"} the trends of orders 2 and 3 are
#'     unpenalised; the null space of \code{"interaction"} is not one of trends).
#'     A Metropolis-Hastings step proposes
#'     \eqn{\lambda' = \lambda e^{\epsilon}}{lambda' = lambda exp(eps)} (two random effects: both
#'     smoothing parameters by the same factor) and scales the
#'     log-weights' deviation from their polynomial trend (the null space of
#'     \eqn{D}{D}) by \eqn{\sqrt{\lambda/\lambda'}}{sqrt(lambda/lambda')}, which keeps
#'     the penalty \eqn{\lambda a^\top D^\top D a}{lambda a'D'Da}; with the
#'     one-at-a-time updates \eqn{\lambda}{lambda} otherwise follows the log-weights'
#'     roughness only slowly. On the example data (one random effect, 4000 kept
#'     iterations) the effective sample size of \eqn{\lambda}{lambda} per second
#'     rose 12-fold (cumulative logit) and 18-fold (Poisson), at the same cost per
#'     iteration. It also frees a new chain of order 3: its start (the
#'     standard normal shape, a quadratic) has penalty 0, so the first Gibbs
#'     draw of \eqn{\lambda}{lambda} is huge (near \eqn{4 \times 10^4}{4e4} on the
#'     default bivariate grid), where the one-at-a-time updates barely move the
#'     log-weights; the move brings \eqn{\lambda}{lambda} into the range of its
#'     posterior within some 20 iterations. A continued chain keeps the value
#'     it was started with (chains started before the move existed: without
#'     it).}
#'   \item{\code{spread_move}}{one random effect: besides their own updates,
#'     move the scale \eqn{d}{d} of the random effect together with the spread
#'     of the G-spline? Default \code{FALSE}. A Metropolis-Hastings step with the
#'     random effects held and the allocations summed out proposes
#'     \eqn{d' = d e^{\epsilon}}{d' = d exp(eps)} and reshapes the linear and
#'     quadratic trend of the log-weights (over the knots) to the law of the
#'     standardised random effects at the new scale, so that the random
#'     effects' distribution stays nearly the same. Used with a sampled scale (\code{prior_re_invvar} of
#'     type \code{"sduniform"} or \code{"gamma"}); with a fixed one it is left out.
#'     On the data sets \code{MASS::epil} and \code{ordinal::wine} (with
#'     \code{joint_lambda}) it raised the effective sample size of the scale and
#'     of the mixture variance from 6-60 to 60-350 in 4 chains of 20,000
#'     iterations, at about 2\% more time; over 200,000 iterations both settings
#'     mix alike, the mixture's location then being the slowest direction.}
#'   \item{\code{location_move}}{one random effect: besides the intercept
#'     shift (\code{shift_move}), move the location of the G-spline together with
#'     the intercept? Default \code{FALSE}. A Metropolis-Hastings step with the
#'     allocations summed out moves the quadratic trend of the log-weights (over
#'     the knots) right by \eqn{\delta}{delta}, the intercept (all thresholds)
#'     by \eqn{-d\delta}{-d delta} and the random effects by
#'     \eqn{d\delta}{d delta}, so the likelihood stays as it is. Made where the
#'     intercept shift is (no hierarchical centring, a random intercept only);
#'     elsewhere it is left out. On \code{MASS::epil} and \code{ordinal::wine}
#'     it sped up the mixture's location and the raw intercept (effective sample
#'     size up 2-5-fold) but did not make them mix, and the identified intercept
#'     and variance mixed sometimes better, sometimes worse
#'     (\file{bench/gspline_location_move.md}).}
#'   \item{\code{trend_move}}{two random effects: besides their own updates,
#'     move the log-weights along the tensor-product trend \eqn{i_1 i_2}{i1*i2} of the
#'     knot grid (the mixture's correlation), a random walk with the random
#'     effects held and the allocations summed out (\code{FALSE} by default;
#'     \file{bench/gspline_trend_move.md}).}
#'   \item{\code{store_alloc}}{write the allocations ("alloc.sim") at every
#'     stored iteration, not only at checkpoints? Default \code{FALSE}.}
#'   \item{\code{store_logweights}}{two random effects: write the log-weights
#'     ("logweight.sim") at every stored iteration, not only at checkpoints?
#'     Default \code{TRUE}. (One random effect: always.)}
#' }
#'
#' A new chain starts with the log-weights of a standard normal shape and
#' allocates each cluster to the knot nearest its standardised initial random
#' effect, unless \code{init} gives \code{gspline_lambdaA} (the smoothing
#' parameter(s), then the log-weights, as in a result) or \code{gspline_alloc}
#' (knot indices in \eqn{-K..K}, per cluster and random effect); a continued
#' chain takes both (and, under \code{"ars_quantile"}, \code{gspline_abscis}) from
#' the previous result.
#' @name gspline_settings
NULL

gspline_update_codes <- c(slice = 0L, ars_quantile = 1L, ars_mode = 2L, block = 3L)
gspline_lambda_codes <- c(fixed = 0L, gamma = 1L, sduniform = 2L)
# Slot 2 of typePar by equal_lambda (rows 0, 1; one random effect: 1) and
# joint_lambda (columns FALSE, TRUE); without the move the values it had
# before the move existed.
gspline_joint_lambda_codes <- matrix(c(0L, 1L, 3L, 2L), 2L)
# What the update slot 1 of typePar adds with the spread move and with the
# location move (univariate).
gspline_spread_move_code <- 10L
gspline_location_move_code <- 20L
# ... and with the trend move (bivariate).
gspline_trend_move_code <- 10L
# What the order slots of typePar add for each prior of the log-weights.
gspline_weight_prior_codes <- c(proper = 10L, difference = 0L)

# A continued chain keeps the prior of the log-weights and the lambda move it
# was started with when `gspline` names them not: the values whose settings
# give the chain's fingerprint (chains started before the proper prior
# existed have the difference prior's; those started before the joint lambda
# move existed match it off). Otherwise `gspline` as given.
gspline_keep_weight_prior <- function(gspline, nRandom, init) {
  recorded <- if (inherits(init, "morvex_mcmc") && !is.null(init$chain))
    init$fingerprints[["gspline"]]
  if (is.null(recorded) || (!is.null(gspline) && !is.list(gspline))) return(gspline)
  free <- list(weight_prior = names(gspline_weight_prior_codes), joint_lambda = c(TRUE, FALSE),
               spread_move = c(FALSE, TRUE), location_move = c(FALSE, TRUE),
               trend_move = c(FALSE, TRUE))
  free[if (nRandom == 1L) "trend_move" else c("spread_move", "location_move")] <- NULL
  free <- free[setdiff(names(free), names(gspline))]
  if (!length(free)) return(gspline)
  tries <- expand.grid(free, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(tries))) {
    g <- c(gspline, as.list(tries[i, , drop = FALSE]))
    fp <- tryCatch(gspline_fingerprint(g, nRandom), error = function(e) NULL)
    if (identical(fp, recorded)) return(g)
  }
  gspline
}

# Checked settings for nRandom = 1 or 2 random effects: the arrays of the
# library's G-spline constructor and what the wrappers need besides.
gspline_setup <- function(gs, nRandom) {
  if (is.null(gs)) gs <- list()
  if (!is.list(gs)) arg_fail("gspline", "must be a list of G-spline settings")
  known <- c("K", "knots", "delta", "sigma", "order", "weight_prior", "lambda", "update", "ident",
             "reference", "neighbors", "equal_lambda", "joint_lambda", "spread_move",
             "location_move", "trend_move", "store_alloc", "store_logweights")
  unknown <- setdiff(names(gs), known)
  if (length(unknown))
    arg_fail("gspline", sprintf("has unknown entr%s %s (known: %s)",
                                if (length(unknown) == 1L) "y" else "ies",
                                paste(sQuote(unknown, FALSE), collapse = ", "),
                                paste(known, collapse = ", ")))
  if (!nRandom %in% 1:2)
    arg_fail("re_dist", sprintf(paste(
      "= \"gspline\" needs one or two random effects per cluster, not %d"), nRandom))
  bi <- nRandom == 2L
  per_margin <- function(v, name) {
    if (length(v) == 1L) v <- rep(v, nRandom)
    if (length(v) != nRandom) arg_fail(name, sprintf("must have length 1 or %d", nRandom))
    v
  }

  knots <- gspline_knots(gs, nRandom, per_margin)
  K <- (lengths(knots) - 1L) %/% 2L
  sigma <- if (is.null(gs$sigma)) vapply(knots, function(k) 2 / 3 * min(diff(k)), 0) else
    per_margin(check_num(gs$sigma, "gspline$sigma", min_len = 1L), "gspline$sigma")
  if (any(sigma <= 0)) arg_fail("gspline$sigma", "must be positive")
  check_gspline_range(gs, knots, sigma)

  neighbors <- if (is.null(gs$neighbors)) "separate" else
    check_code(gs$neighbors, "gspline$neighbors", c("separate", "interaction"))
  if (!bi && !is.null(gs$neighbors))
    arg_fail("gspline$neighbors", "applies to two random effects only")
  update <- if (is.null(gs$update)) "slice" else
    check_code(gs$update, "gspline$update", names(gspline_update_codes))
  order <- if (!is.null(gs$order)) check_count(gs$order, "gspline$order") else
    if (update == "block") 1L else 3L
  if (bi && neighbors == "interaction") {
    if (!is.null(gs$order)) arg_fail("gspline$order", "is fixed (1) with neighbors = \"interaction\"")
    order <- 1L
  }
  if (order > 3L || (order < 1L && bi))
    arg_fail("gspline$order", if (bi) "must be in 1..3 for two random effects" else "must be in 0..3")
  weight_prior <- if (!is.null(gs$weight_prior))
    check_code(gs$weight_prior, "gspline$weight_prior", names(gspline_weight_prior_codes)) else
    if (bi && neighbors == "interaction") "difference" else "proper"
  if (weight_prior == "proper" && bi && neighbors == "interaction")
    arg_fail("gspline$weight_prior", paste(
      "= \"proper\" is not available with neighbors = \"interaction\" (its null space is not",
      "the tensor product of polynomial trends): use weight_prior = \"difference\""))
  need <- order
  if (any(K < need))
    arg_fail(if (is.null(gs$knots)) "gspline$K" else "gspline$knots", sprintf(paste(
      "gives %s knots: a difference penalty of order %d needs at least %d knots per margin"),
      paste(2L * K + 1L, collapse = " and "), order, 2L * need + 1L))

  # The joint update of lambda and the log-weights exists for one random
  # effect. A difference penalty of order k leaves the polynomial trends of
  # degree < k of the log-weights unpenalised; with random effects, whose
  # scale and intercept absorb a narrower or shifted G-spline, the posterior
  # is improper along the trends of degree 1 and 2 (they collapse the
  # G-spline onto one knot at no cost), and the joint moves follow them until
  # the weights overflow; the proper prior's null-space term holds them.
  # Order 1 leaves only the constant, which the constraint removes. Order 0
  # has no difference penalty for the step.
  if (update == "block") {
    if (bi)
      arg_fail("gspline$update", paste(
        "= \"block\" is available for one random effect only (the bivariate G-spline has no",
        "joint update of its log-weights): use \"slice\" or \"ars_mode\""))
    if (order == 0L || (order > 1L && weight_prior == "difference"))
      arg_fail("gspline$order", sprintf(paste(
        "must be 1 with update = \"block\" (not %d): %s"), order,
        if (order == 0L) "the joint update needs a difference penalty" else paste(
          "under weight_prior = \"difference\" the log-weights' unpenalised trends of a higher",
          "order let the G-spline collapse onto one knot with random effects, where the joint",
          "update's moves drift without bound; use weight_prior = \"proper\", order = 1, or",
          "update = \"slice\" or \"ars_mode\"")))
  }

  ident <- if (is.null(gs$ident)) if (bi || order == 0L) "reference" else "mean" else
    check_code(gs$ident, "gspline$ident", c("mean", "reference"))
  # Order 0 puts a proper prior on the log-weights other than the reference;
  # centring draws of that prior would not leave the centred posterior invariant.
  if (order == 0L && ident != "reference")
    arg_fail("gspline$ident", "must be \"reference\" with order = 0")
  if (bi && ident != "reference")
    arg_fail("gspline$ident", "must be \"reference\" for two random effects")
  reference <- if (is.null(gs$reference)) 0L else
    check_int(gs$reference, "gspline$reference", len = 1L, lower = -min(K), upper = min(K))

  equal_lambda <- if (is.null(gs$equal_lambda)) 1L else check_flag(gs$equal_lambda, "gspline$equal_lambda")
  if (bi && !is.null(gs$spread_move))
    arg_fail("gspline$spread_move", "applies to one random effect only")
  spread_move <- if (is.null(gs$spread_move)) 0L else check_flag(gs$spread_move, "gspline$spread_move")
  if (bi && !is.null(gs$location_move))
    arg_fail("gspline$location_move", "applies to one random effect only")
  location_move <- if (is.null(gs$location_move)) 0L else
    check_flag(gs$location_move, "gspline$location_move")
  if (!bi && !is.null(gs$trend_move))
    arg_fail("gspline$trend_move", "applies to two random effects only")
  trend_move <- if (is.null(gs$trend_move)) 0L else check_flag(gs$trend_move, "gspline$trend_move")
  if (!bi || neighbors == "interaction") equal_lambda <- 1L
  nLambda <- if (bi && !equal_lambda) 2L else 1L
  lam <- gspline_lambda_prior(gs$lambda, nLambda, nRandom)
  # on by default wherever the library makes the move: a sampled lambda, the
  # one-at-a-time updates, and a penalty whose null space is the trends kept
  joint_lambda <- if (is.null(gs$joint_lambda))
    as.integer(lam$type != "fixed" && update != "block" && neighbors == "separate" &&
               (order < 2L || weight_prior == "proper")) else
    check_flag(gs$joint_lambda, "gspline$joint_lambda")

  # the library reads the prior of the log-weights from the order slots
  order_code <- order + gspline_weight_prior_codes[[weight_prior]]
  list(
    nRandom = nRandom, K = K, knots = knots, sigma = sigma, order = order,
    weight_prior = weight_prior,
    nLambda = nLambda, lambda_init = lam$init, neighbors = neighbors, ident = ident,
    reference = reference, update = update,
    dimPar = c(nRandom, K),
    typePar = c(gspline_update_codes[[update]] + gspline_spread_move_code * spread_move +
                gspline_location_move_code * location_move + gspline_trend_move_code * trend_move,
                gspline_joint_lambda_codes[equal_lambda + 1L, joint_lambda + 1L],
                lam$code, order_code, if (bi) c(order_code, match(neighbors, c("separate", "interaction")) - 1L)),
    sigmaKnots = c(sigma, unlist(knots, use.names = FALSE)),
    identPar = c(match(ident, c("mean", "reference")) - 1L, reference),
    auxPar = double(sum(2L * K + 1L)),
    lambdaPriorPar = lam$par)
}

# The G-spline models the standardised random effect, whose scale is
# sampled: knots and basis standard deviations beyond these limits add
# nothing a rescaled grid cannot give, and the weight updates fail on them
# (log-weights of a standard normal shape below -200, basis densities that
# underflow between knots).
gspline_limits <- list(knot = 20, sigma = c(1e-6, 20))

check_gspline_range <- function(gs, knots, sigma) {
  reach <- max(abs(unlist(knots)))
  if (reach > gspline_limits$knot) {
    if (!is.null(gs$knots))
      arg_fail("gspline$knots", sprintf(paste(
        "reach %s: the knots must lie within +-%g (units of the standardised random effect,",
        "whose scale is sampled); use knots on a smaller range"), format(signif(reach, 3L)),
        gspline_limits$knot))
    K <- (lengths(knots) - 1L) %/% 2L
    arg_fail("gspline$delta", sprintf(paste(
      "times gspline$K gives knots out to +-%s: the knots must lie within +-%g (units of the",
      "standardised random effect, whose scale is sampled); with K = %s use delta <= %s, or",
      "fewer knots"), format(signif(reach, 3L)), gspline_limits$knot, paste(K, collapse = ", "),
      paste(format(signif(gspline_limits$knot / pmax(K, 1L), 3L)), collapse = ", ")))
  }
  lim <- gspline_limits$sigma
  if (any(sigma < lim[1L] | sigma > lim[2L]))
    arg_fail(if (is.null(gs$sigma)) "gspline$delta" else "gspline$sigma", sprintf(paste(
      "gives the basis standard deviation %s: it must lie in [%g, %g] (units of the",
      "standardised random effect; by default 2/3 of the knot distance)"),
      paste(format(signif(sigma, 3L)), collapse = ", "), lim[1L], lim[2L]))
  invisible()
}

gspline_knots <- function(gs, nRandom, per_margin) {
  if (!is.null(gs$knots)) {
    if (!is.null(gs$K) || !is.null(gs$delta))
      arg_fail("gspline$knots", "replaces 'K' and 'delta': give one or the other")
    kn <- gs$knots
    if (nRandom == 1L && is.numeric(kn)) kn <- list(kn)
    if (!is.list(kn) || length(kn) != nRandom)
      arg_fail("gspline$knots", if (nRandom == 1L) "must be a numeric vector" else
        "must be a list of two numeric vectors, one per random effect")
    return(lapply(seq_len(nRandom), function(m) {
      nm <- if (nRandom == 1L) "gspline$knots" else sprintf("gspline$knots[[%d]]", m)
      k <- check_num(kn[[m]], nm, min_len = 1L)
      if (length(k) %% 2L != 1L) arg_fail(nm, sprintf("must have an odd number of knots (2K + 1), not %d", length(k)))
      if (length(k) > 1L && any(diff(k) <= 0)) arg_fail(nm, "must be strictly increasing")
      k
    }))
  }
  K <- per_margin(check_int(if (is.null(gs$K)) if (nRandom == 1L) 15L else 10L else gs$K,
                            "gspline$K", min_len = 1L, lower = 0L, upper = 1000L), "gspline$K")
  delta <- per_margin(check_num(if (is.null(gs$delta)) if (nRandom == 1L) 0.3 else 0.4 else gs$delta,
                                "gspline$delta", min_len = 1L), "gspline$delta")
  if (any(delta <= 0)) arg_fail("gspline$delta", "must be positive")
  if (any(K == 0L) && is.null(gs$sigma))
    arg_fail("gspline$sigma", "must be given for a grid of one knot (K = 0)")
  lapply(seq_len(nRandom), function(m) delta[m] * seq(-K[m], K[m]))
}

# Prior code, parameters (as the constructor reads them: univariate shape,
# rate or the upper limit; bivariate two shapes, two rates or two limits) and
# initial values of the nLambda smoothing parameters.
gspline_lambda_prior <- function(lp, nLambda, nRandom) {
  if (is.null(lp)) lp <- list()
  if (!is.list(lp)) arg_fail("gspline$lambda", "must be a list with a 'prior'")
  type <- if (is.null(lp$prior)) "gamma" else
    check_code(lp$prior, "gspline$lambda$prior", names(gspline_lambda_codes))
  rec <- function(v, name) {
    v <- check_num(v, name, min_len = 1L)
    if (length(v) == 1L) v <- rep(v, nLambda)
    if (length(v) != nLambda) arg_fail(name, sprintf("must have length 1 or %d", nLambda))
    v
  }
  init <- rec(if (is.null(lp$init)) 1 else lp$init, "gspline$lambda$init")
  if (any(init <= 0)) arg_fail("gspline$lambda$init", "must be positive")
  par <- switch(type,
    fixed = double(nRandom),
    gamma = {
      shape <- rec(if (is.null(lp$shape)) 1 else lp$shape, "gspline$lambda$shape")
      rate <- rec(if (is.null(lp$rate)) 0.005 else lp$rate, "gspline$lambda$rate")
      if (any(shape <= 0)) arg_fail("gspline$lambda$shape", "must be positive")
      if (any(rate <= 0)) arg_fail("gspline$lambda$rate", "must be positive")
      c(rep_len(shape, nRandom), rep_len(rate, nRandom))
    },
    sduniform = {
      if (is.null(lp$upper)) arg_fail("gspline$lambda$upper", "must be given for prior = \"sduniform\"")
      S <- rec(lp$upper, "gspline$lambda$upper")
      if (any(S <= 0)) arg_fail("gspline$lambda$upper", "must be positive")
      if (any(init <= 1 / S^2))
        arg_fail("gspline$lambda$init", sprintf(
          "must exceed the prior's lower limit 1/upper^2 = %s", format(1 / S^2)))
      rep_len(S, nRandom)
    })
  list(code = gspline_lambda_codes[[type]], par = par, init = init, type = type)
}

# Initial log-weights of a standard normal shape under the identifiability
# constraint: univariate, the 2K + 1 values; bivariate, the (2K1 + 1)(2K2 + 1)
# values with the first margin fastest, the largest being 0.
gspline_initial_logweights <- function(setup) {
  kn <- setup$knots
  if (setup$nRandom == 1L) {
    a <- -kn[[1L]]^2 / 2
    if (setup$ident == "mean") a - mean(a) else a - a[setup$reference + setup$K + 1L]
  } else {
    a <- as.vector(outer(-kn[[1L]]^2 / 2, -kn[[2L]]^2 / 2, `+`))
    a - max(a)
  }
}

# lambdaA of a new chain: univariate lambda then the log-weights; bivariate the
# two smoothing parameters (both slots also when shared) then the log-weights.
gspline_lambdaA <- function(setup, lambda = setup$lambda_init, logweights = NULL) {
  if (is.null(logweights)) logweights <- gspline_initial_logweights(setup)
  lam <- if (setup$nRandom == 1L) lambda[1L] else rep_len(lambda, 2L)
  c(lam, logweights)
}

# Initial allocations: the knot nearest to each cluster's standardised random
# effect (b - mu) sqrt(tau). Univariate: N knot indices in -K..K; bivariate:
# N pairs (knot index of margin 1, of margin 2), the layout of the library's
# allocation arrays.
gspline_initial_alloc <- function(setup, theta_re, re_mean, re_invvar) {
  b <- matrix(theta_re, nrow = setup$nRandom)
  idx <- vapply(seq_len(setup$nRandom), function(m) {
    e <- (b[m, ] - re_mean[m]) * sqrt(re_invvar[m, m])
    kn <- setup$knots[[m]]
    pos <- findInterval(e, (kn[-1L] + kn[-length(kn)]) / 2) + 1L
    pos - setup$K[m] - 1L
  }, integer(ncol(b)))
  as.integer(t(matrix(idx, ncol = setup$nRandom)))
}
