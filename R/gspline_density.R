# Posterior summaries of G-spline densities from their sample files.

#' Posterior mean density of a G-spline
#'
#' Evaluates, for every used stored iteration, the G-spline density (a normal
#' mixture with the iteration's weights, intercept and scale) on a grid, and
#' returns the pointwise posterior mean and quantiles
#' (\code{\link{morvex_quantile}}). A univariate G-spline gives one density, a
#' bivariate one the joint density on the grid and both marginal densities.
#'
#' @param weight_file sample file with the (log-)weights, one row per stored
#'   iteration (all components, or with \code{only_nonzero} those listed in the
#'   index file).
#' @param knots knots of the G-spline: a vector (univariate) or a list of two
#'   vectors (bivariate; components numbered with the first margin fastest).
#' @param sigma basis standard deviation of each margin (positive).
#' @param intercept,scale intercept(s) and scale(s) of each used iteration: a
#'   single value (for every margin), one per margin, or a vector (univariate) or two-column matrix
#'   (bivariate) with one row per used iteration. Not used when
#'   \code{standardise = TRUE}.
#' @param grid evaluation points: a vector, or a list of two vectors. By default
#'   100 points spanning the knots and 3 basis deviations beyond, scaled and
#'   shifted with the average intercept and scale (standardised: -4 to 4).
#' @param standardise densities of the mixture shifted and scaled to mean 0 and
#'   variance 1 (per margin).
#' @param logw the file holds log-weights.
#' @param probs probabilities of pointwise posterior quantiles (may be empty).
#' @param skip,thin use the rows skip + 1, skip + 1 + thin, ... of the files.
#' @param niter number of iterations used (default: all the file holds).
#' @param index_file,only_nonzero bivariate files that list only the non-zero
#'   components, with the index file naming them.
#' @param draws also return every used iteration's density (element
#'   \code{draws}), to pool iterations of several chains.
#' @return An object of class \code{"morvex_gspline_density"}: a list with
#'   \code{grid}, \code{mean} and \code{quantiles} (one column per probability)
#'   for a univariate G-spline; for a bivariate one \code{grid} (list of two),
#'   \code{joint} (list of \code{mean}, a \code{length(grid[[1]])} x
#'   \code{length(grid[[2]])} matrix, and \code{quantiles}, an array) and
#'   \code{margins} (two univariate summaries); plus \code{niter},
#'   \code{standardised}. With \code{draws = TRUE} each univariate summary
#'   also holds \code{draws}, an iterations x grid points matrix, and
#'   \code{joint} an array \code{draws} of the grid's two dimensions by
#'   iterations.
#' @export
gspline_density <- function(weight_file, knots, sigma, intercept = 0, scale = 1, grid = NULL,
                            standardise = FALSE, logw = TRUE, probs = c(0.025, 0.975),
                            skip = 0L, thin = 1L, niter = NULL, index_file = NULL,
                            only_nonzero = FALSE, draws = FALSE) {
  d <- if (is.list(knots)) length(knots) else 1L
  if (!d %in% 1:2) arg_fail("knots", "must be a vector or a list of two vectors")
  kn <- if (is.list(knots)) knots else list(knots)
  for (j in seq_len(d)) {
    kn[[j]] <- check_num(kn[[j]], "knots", min_len = 1L)
  }
  if (!is.character(weight_file) || length(weight_file) != 1L || !file.exists(weight_file))
    arg_fail("weight_file", "must name an existing sample file")
  check_sample_file(weight_file, "gspline_density")
  skip <- check_int(skip, "skip", len = 1L)
  if (skip < 0L) arg_fail("skip", "must be >= 0")
  thin <- check_count(thin, "thin", lower = 1L)
  if (is.null(niter)) {
    rows <- count_rows(weight_file)
    if (rows <= skip) arg_fail("skip", sprintf("leaves none of the %d rows of '%s'", rows, weight_file))
    niter <- (rows - skip - 1L) %/% thin + 1L
  }
  niter <- check_count(niter, "niter", lower = 1L)
  if (thin > niter) arg_fail("thin", sprintf("must not exceed the number of iterations used (%d)", niter))
  sigma <- check_num(sigma, "sigma", len = d)
  if (any(sigma <= 0)) arg_fail("sigma", "must be positive")
  g <- check_gspline_files(list(knots = kn, sigma = sigma,
                                logw = logw, only_nonzero = only_nonzero, skip = skip, by = thin,
                                weight_file = weight_file, index_file = index_file), d, niter,
                           "gspline_density")
  standardise <- check_flag(standardise, "standardise")
  per_iter <- function(v, name) {
    dims <- dim(v)
    v <- check_num(v, name)
    if (d == 2L && !is.null(dims)) dim(v) <- dims
    if (d == 1L) {
      if (length(v) == 1L) v <- rep(v, niter)
      if (length(v) != niter) arg_fail(name, sprintf("must have 1 or %d values", niter))
      return(v)
    }
    if (length(v) %in% 1:2) v <- matrix(rep_len(v, 2L), niter, 2L, byrow = TRUE)
    if (!is.matrix(v) || any(dim(v) != c(niter, 2L)))
      arg_fail(name, sprintf("must have 2 values or %d rows of 2", niter))
    as.double(t(v))
  }
  intercept <- per_iter(intercept, "intercept")
  scale <- per_iter(scale, "scale")
  if (!standardise && any(scale <= 0)) arg_fail("scale", "must be positive")
  probs <- check_num(probs, "probs")
  if (any(probs < 0 | probs > 1)) arg_fail("probs", "must lie in [0, 1]")
  nq <- length(probs)
  draws <- check_flag(draws, "draws")
  keep <- nq > 0L || draws
  grid <- gspline_grid(grid, kn, sigma, intercept, scale, standardise, d)
  ng <- lengths(grid)
  if (any(ng < 1L)) arg_fail("grid", "must have at least one point per margin")

  sig <- lapply(seq_len(d), function(j) rep(sigma[j], length(kn[[j]])))
  run <- function() {
    if (d == 1L)
      .C(C_summary_Gspline1, dens = double(if (keep) niter * ng else ng),
         densMean = double(ng * (1 + nq)), quantProb = probs, nquant = nq, storeAll = draws,
         grid = grid[[1L]], ngrid = ng, standard = standardise, knots = kn[[1L]],
         sigma = sig[[1L]], nknots = length(kn[[1L]]), intcptSample = intercept,
         scaleSample = scale, niter = niter, wPath = g$weight_file, skip = skip, by = thin,
         logw = g$logw, nwrite = niter, err = 0L)
    else {
      GJ <- prod(ng)
      .C(C_summary_BiGspline, densJoint = double(if (keep) niter * GJ else GJ),
         densMargin0 = double(if (keep) niter * ng[1] else ng[1]),
         densMargin1 = double(if (keep) niter * ng[2] else ng[2]),
         aveJoint = double(GJ * (1 + nq)), aveMargin0 = double(ng[1] * (1 + nq)),
         aveMargin1 = double(ng[2] * (1 + nq)), quantProb = probs, nquant = nq, storeAll = draws,
         grid0 = grid[[1L]], grid1 = grid[[2L]], ngrid = ng, standard = standardise,
         knots0 = kn[[1L]], knots1 = kn[[2L]], sigma0 = sig[[1L]], sigma1 = sig[[2L]],
         nknots = lengths(kn), intcptSample = intercept, scaleSample = scale, niter = niter,
         wPath = g$weight_file, indPath = g$index_file, skip = skip, by = thin,
         logw = g$logw, onlyNonZero = g$only_nonzero, nwrite = niter, err = 0L)
    }
  }
  res <- NULL
  utils::capture.output(res <- run())
  stop_on_flag(res$err, if (d == 1L) "summary_Gspline1" else "summary_BiGspline")
  # every iteration's values follow one another in the library's arrays
  uni <- function(x, v, each) {
    M <- matrix(v, nrow = length(x))
    c(list(grid = x, mean = M[, 1L],
           quantiles = `colnames<-`(M[, -1L, drop = FALSE], quantile_name(probs))),
      if (draws) list(draws = matrix(each, niter, length(x), byrow = TRUE)))
  }
  out <- if (d == 1L) uni(grid[[1L]], res$densMean, res$dens)
  else {
    J <- array(res$aveJoint, dim = c(ng, 1 + nq))
    list(grid = grid,
         joint = c(list(mean = J[, , 1L], quantiles = J[, , -1L, drop = FALSE]),
                   if (draws) list(draws = array(res$densJoint, c(ng, niter)))),
         margins = list(uni(grid[[1L]], res$aveMargin0, res$densMargin0),
                        uni(grid[[2L]], res$aveMargin1, res$densMargin1)))
  }
  out$probs <- probs
  out$niter <- niter
  out$standardised <- as.logical(standardise)
  structure(out, class = "morvex_gspline_density")
}

gspline_grid <- function(grid, kn, sigma, intercept, scale, standardise, d) {
  if (!is.null(grid)) {
    gl <- if (is.list(grid)) grid else list(grid)
    if (length(gl) != d) arg_fail("grid", sprintf("must hold %d margin(s)", d))
    return(lapply(gl, check_num, name = "grid", min_len = 1L))
  }
  lapply(seq_len(d), function(j) {
    if (standardise) return(seq(-4, 4, length.out = 100L))
    a <- mean(intercept[seq(j, length(intercept), by = d)])
    s <- mean(scale[seq(j, length(scale), by = d)])
    r <- range(kn[[j]]) + c(-3, 3) * sigma[j]
    seq(a + s * r[1], a + s * r[2], length.out = 100L)
  })
}

#' @export
print.morvex_gspline_density <- function(x, ...) {
  d <- if (is.null(x$joint)) 1L else 2L
  cat(sprintf("%s G-spline density%s, posterior mean over %d iterations%s\n",
              c("univariate", "bivariate")[d], if (x$standardised) " (standardised)" else "",
              x$niter, if (length(x$probs)) paste0(" with quantiles ", paste(quantile_name(x$probs), collapse = ", ")) else ""))
  invisible(x)
}

#' Plot a G-spline density summary
#'
#' Univariate: the posterior mean density as a line, with the band between the
#' first and last quantile shaded. Bivariate: an image with contours of the
#' joint posterior mean density and the two marginal densities beside it.
#'
#' @param x a \code{"morvex_gspline_density"} object.
#' @param xlab,ylab axis labels (by default the names of the random effects
#'   that \code{\link{re_density}} gives in element \code{labels}).
#' @param main title.
#' @param legend univariate: add a legend of the line and the band? (Off when
#'   the caller draws its own, with more lines in it.)
#' @param ... passed to \code{plot} (univariate) or \code{image} (bivariate).
#' @export
plot.morvex_gspline_density <- function(x, xlab = NULL, ylab = NULL, main = NULL,
                                        legend = TRUE, ...) {
  band <- function(u, xl, yl, mn, horizontal = TRUE, ...) {
    q <- u$quantiles
    lim <- range(u$mean, if (ncol(q)) q[, c(1L, ncol(q))], 0)
    if (horizontal) {
      graphics::plot(u$grid, u$mean, type = "n", ylim = lim, xlab = xl, ylab = yl, main = mn, ...)
      if (ncol(q)) graphics::polygon(c(u$grid, rev(u$grid)), c(q[, 1L], rev(q[, ncol(q)])),
                                     col = "#9ecae1", border = NA)
      graphics::lines(u$grid, u$mean, lwd = 2)
    } else {
      graphics::plot(u$mean, u$grid, type = "n", xlim = lim, xlab = xl, ylab = yl, main = mn, ...)
      if (ncol(q)) graphics::polygon(c(q[, 1L], rev(q[, ncol(q)])), c(u$grid, rev(u$grid)),
                                     col = "#9ecae1", border = NA)
      graphics::lines(u$mean, u$grid, lwd = 2)
    }
  }
  std <- if (x$standardised) " (standardised)" else ""
  labels <- if (is.null(x$labels)) c("x", "margin 1", "margin 2") else x$labels[c(1L, 1L, 2L)]
  if (is.null(x$joint)) {
    band(x, if (is.null(xlab)) labels[1L] else xlab, if (is.null(ylab)) "density" else ylab,
         if (is.null(main)) paste0("G-spline posterior mean density", std) else main, ...)
    if (isTRUE(legend) && ncol(x$quantiles))
      graphics::legend("topright", bty = "n", legend = c("posterior mean",
        sprintf("pointwise %s-%s band", colnames(x$quantiles)[1L], colnames(x$quantiles)[ncol(x$quantiles)])),
        lwd = c(2, 10), col = c("black", "#9ecae1"))
    return(invisible(x))
  }
  xl <- if (is.null(xlab)) labels[2L] else xlab
  yl <- if (is.null(ylab)) labels[3L] else ylab
  op <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(op))
  graphics::layout(matrix(c(2, 0, 1, 3), 2, byrow = TRUE), widths = c(3, 1), heights = c(1, 3))
  graphics::par(mar = c(4.5, 4.5, 0.5, 0.5))
  graphics::image(x$grid[[1L]], x$grid[[2L]], x$joint$mean, xlab = xl, ylab = yl,
                  col = grDevices::hcl.colors(50, "YlOrRd", rev = TRUE), ...)
  graphics::contour(x$grid[[1L]], x$grid[[2L]], x$joint$mean, add = TRUE)
  graphics::par(mar = c(0.5, 4.5, 3, 0.5))
  band(x$margins[[1L]], "", "density",
       if (is.null(main)) paste0("G-spline posterior mean density", std) else main, xaxt = "n")
  graphics::par(mar = c(4.5, 0.5, 0.5, 0.5))
  band(x$margins[[2L]], "density", "", "", horizontal = FALSE, yaxt = "n")
  invisible(x)
}
