# Byte identity of the sample files of the low-level wrappers across a change
# of the R code: runs a table of small configurations with fixed seeds and
# writes the md5 of every sample file (and of the state handed back) to a
# table; `diff` of two tables shows what changed.
#
#   Rscript --vanilla bench/identical_files.R LIB OUT.tsv
#
# LIB is the library holding the morvex to test ("" for the default ones).
# Needs only morvex and base R.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript --vanilla bench/identical_files.R LIB OUT.tsv")
if (nzchar(args[1L])) .libPaths(c(args[1L], .libPaths()))
suppressPackageStartupMessages(library(morvex))
# One checkpoint period a chunk: the chunks do not depend on the machine's speed.
options(morvex.chunk_seconds = 0)

# ---- data: tiny, made with base R's generator ----

make_data <- function() {
  set.seed(20240611L)
  N <- 12L; ni <- rep(4L, N); n <- sum(ni); cl <- rep(seq_len(N), ni)
  x <- round(rnorm(n), 3); z <- round(rnorm(n), 3)
  b0 <- rnorm(N, 0, 0.7)[cl]; b1 <- rnorm(N, 0, 0.4)[cl]
  eta <- 0.6 * x + b0 + b1 * x
  y <- as.integer((runif(n) < plogis(0.8 + eta)) + (runif(n) < plogis(-0.8 + eta)))
  t <- round(runif(n, 0.5, 2), 3)
  count <- as.integer(rpois(n, t * exp(0.3 + 0.5 * x + b0 + b1 * x)))
  list(y = y, count = count, offset = log(t), ni = ni, n = n, x = x, z = z,
       one = rep(1, n))
}
D <- make_data()
one <- cbind("(Intercept)" = D$one)
one_x <- cbind("(Intercept)" = D$one, x = D$x)

# ---- configurations ----
# Each: family, the arguments of the first call, and the steps after it
# ("init": a second call with init = the first result; "resume": resume()).

# The configurations of normal random effects that predate the scale move
# (now on by default wherever they apply) name it off.
# The ridge move (on by default under normal random effects) is off: it moves
# the intercept of po_base and, with random slopes, the slope of x.
# The cumulative-logit configurations predate the scale move's Newton steps
# (now the default under normal random effects): they name the random walk.
cl_base <- list(y = D$y, ni = D$ni, X = cbind(x = D$x, z = D$z), nwrite = 5L,
                store_b = TRUE, store_prob = TRUE, ridge_move = FALSE, scale_newton = FALSE)
po_base <- list(y = D$count, offset = D$offset, ni = D$ni, X = cbind(int = D$one, x = D$x, z = D$z),
                nwrite = 5L, store_b = TRUE, store_ecount = TRUE, ridge_move = FALSE)
# The configurations predate weight_prior = "proper" and the joint lambda
# move (now the defaults): they name the settings their reference files were
# written under.
gs_uni <- list(K = 6L, delta = 0.6, weight_prior = "difference", joint_lambda = FALSE)
gs_bi <- list(K = 3L, delta = 1, weight_prior = "difference", joint_lambda = FALSE)

cfg <- function(name, family, args = list(), steps = character(0)) {
  list(name = name, family = family, args = args, steps = steps)
}
flags <- expand.grid(a = c(FALSE, TRUE), b = c(FALSE, TRUE))
cl_moves <- function(prefix, args) lapply(seq_len(nrow(flags)), function(i)
  cfg(sprintf("%s_shift%d_interweave%d", prefix, flags$a[i], flags$b[i]), "cumlogit",
      c(args, list(threshold_shift = flags$a[i], interweave_sd = flags$b[i])), c("init", "resume")))
# (Poisson: the moves need a single G-spline random intercept)
po_moves <- function(prefix, args) lapply(seq_len(nrow(flags)), function(i)
  cfg(sprintf("%s_shift%d_sdmove%d", prefix, flags$a[i], flags$b[i]), "poisson",
      c(args, list(intercept_shift = flags$a[i], sd_move = flags$b[i])), c("init", "resume")))

configs <- c(
  list(
    cfg("cl_none", "cumlogit", list(ni = NULL, re_dist = "none")),
    cfg("cl_none_thin_checkpoints", "cumlogit",
        list(ni = NULL, re_dist = "none", nthin = 2L, write_all = FALSE)),
    cfg("cl_normal1_default", "cumlogit", list(XRE = one), c("init", "resume")),
    cfg("cl_normal1_hier", "cumlogit", list(scale_move = FALSE, XRE = one, X = cbind(x = D$x), hier_center = TRUE)),
    cfg("cl_normal1_checkpoints", "cumlogit", list(XRE = one, write_all = FALSE), "init"),
    cfg("cl_normal2_default", "cumlogit", list(scale_move = FALSE, XRE = one_x), c("init", "resume")),
    cfg("cl_normal2_noshift", "cumlogit", list(scale_move = FALSE, XRE = one_x, threshold_shift = FALSE)),
    cfg("cl_normal2_hier", "cumlogit", list(scale_move = FALSE, XRE = one_x, X = cbind(z = D$z), hier_center = TRUE)),
    cfg("cl_normal1_vre_hier", "cumlogit",
        list(scale_move = FALSE, XRE = NULL, VRE = one, X = cbind(x = D$x), hier_center = TRUE)),
    cfg("cl_normal1_wishart_fixedmean", "cumlogit",
        list(XRE = one, prior_re_invvar = list(type = "wishart", df = 2, inv_scale = 0.5),
             prior_re_mean = list(type = "fixed"))),
    cfg("cl_gspline1_default", "cumlogit", list(XRE = one, re_dist = "gspline", gspline = gs_uni),
        c("init", "resume")),
    cfg("cl_gspline1_block", "cumlogit",
        list(XRE = one, re_dist = "gspline", gspline = c(gs_uni, list(update = "block", order = 1L))),
        "init"),
    cfg("cl_gspline1_ars", "cumlogit",
        list(XRE = one, re_dist = "gspline", gspline = c(gs_uni, list(update = "ars_mode")),
             threshold_shift = FALSE)),
    cfg("cl_gspline1_gamma", "cumlogit",
        list(XRE = one, re_dist = "gspline", gspline = gs_uni,
             prior_re_invvar = list(type = "gamma", shape = 1, rate = 0.01))),
    cfg("cl_gspline1_hier", "cumlogit",
        list(XRE = one, X = cbind(x = D$x), re_dist = "gspline", gspline = gs_uni,
             hier_center = TRUE)),
    cfg("cl_gspline1_checkpoints", "cumlogit",
        list(XRE = one, re_dist = "gspline", gspline = gs_uni, write_all = FALSE), "resume"),
    cfg("cl_gspline2_hier", "cumlogit",
        list(XRE = one_x, X = cbind(z = D$z), re_dist = "gspline", gspline = gs_bi,
             hier_center = TRUE), c("init", "resume")),
    cfg("cl_gspline2_center0", "cumlogit",
        list(XRE = one_x, re_dist = "gspline", gspline = c(gs_bi, list(neighbors = "interaction"))))
  ),
  cl_moves("cl_normal1", list(XRE = one)),
  cl_moves("cl_gspline1", list(XRE = one, re_dist = "gspline", gspline = gs_uni)),
  list(
    cfg("po_none", "poisson", list(ni = NULL, re_dist = "none")),
    cfg("po_none_thin_checkpoints", "poisson",
        list(ni = NULL, re_dist = "none", nthin = 2L, write_all = FALSE)),
    cfg("po_normal1_default", "poisson", list(scale_move = FALSE, XRE = one), c("init", "resume")),
    cfg("po_normal1_hier", "poisson",
        list(scale_move = FALSE, XRE = one, X = cbind(x = D$x), hier_center = TRUE)),
    cfg("po_normal1_checkpoints", "poisson", list(scale_move = FALSE, XRE = one, write_all = FALSE), "init"),
    cfg("po_normal2_default", "poisson", list(scale_move = FALSE, XRE = one_x), c("init", "resume")),
    cfg("po_normal2_hier", "poisson", list(scale_move = FALSE, XRE = one_x, X = cbind(z = D$z), hier_center = TRUE)),
    cfg("po_normal1_wishart_fixedmean", "poisson",
        list(scale_move = FALSE, XRE = one, prior_re_invvar = list(type = "wishart", df = 2, inv_scale = 0.5),
             prior_re_mean = list(type = "fixed"))),
    cfg("po_gspline1_default", "poisson", list(XRE = one, re_dist = "gspline", gspline = gs_uni),
        c("init", "resume")),
    cfg("po_gspline1_block", "poisson",
        list(XRE = one, re_dist = "gspline", gspline = c(gs_uni, list(update = "block", order = 1L))),
        "init"),
    cfg("po_gspline1_ars", "poisson",
        list(XRE = one, re_dist = "gspline", gspline = c(gs_uni, list(update = "ars_mode")),
             intercept_shift = FALSE)),
    cfg("po_gspline1_gamma", "poisson",
        list(XRE = one, re_dist = "gspline", gspline = gs_uni,
             prior_re_invvar = list(type = "gamma", shape = 1, rate = 0.01))),
    cfg("po_gspline1_hier", "poisson",
        list(XRE = one, X = cbind(x = D$x), re_dist = "gspline", gspline = gs_uni,
             hier_center = TRUE)),
    cfg("po_gspline1_checkpoints", "poisson",
        list(XRE = one, re_dist = "gspline", gspline = gs_uni, write_all = FALSE), "resume"),
    cfg("po_gspline2_hier", "poisson",
        list(XRE = one_x, X = cbind(z = D$z), re_dist = "gspline", gspline = gs_bi,
             hier_center = TRUE), c("init", "resume")),
    cfg("po_gspline2_center0", "poisson",
        list(XRE = one_x, re_dist = "gspline", gspline = gs_bi))
  ),
  po_moves("po_gspline1", list(XRE = one, re_dist = "gspline", gspline = gs_uni))
)

# ---- running ----

entries <- list(cumlogit = list(fun = mcmc_cumlogit, base = cl_base),
                poisson = list(fun = mcmc_poisson, base = po_base))

run_config <- function(cf, dir) {
  e <- entries[[cf$family]]
  args <- e$base
  args[names(cf$args)] <- cf$args
  args <- c(args, list(niter = 20L, dir = dir, progress = FALSE))
  quietly <- function(expr) suppressWarnings(suppressMessages(expr))
  set.seed(101L)
  fit <- quietly(do.call(e$fun, args))
  for (s in cf$steps) {
    set.seed(202L)
    fit <- quietly(switch(s,
      init = do.call(e$fun, utils::modifyList(args, list(init = fit, niter = 7L))),
      resume = resume(dir, niter = 6L, progress = FALSE)))
  }
  fit
}

# md5 of the numbers of the state handed back, written as doubles
state_md5 <- function(fit) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, "wb")
  for (v in fit[c("theta_fixed", "theta_re", "re_mean", "re_invvar", "iter")])
    writeBin(as.double(unlist(v)), con)
  close(con)
  unname(tools::md5sum(f))
}

rows <- lapply(configs, function(cf) {
  dir <- tempfile("identical-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  fit <- tryCatch(run_config(cf, dir), error = function(e) e)
  if (inherits(fit, "error"))
    return(data.frame(config = cf$name, file = "<error>",
                      md5 = gsub("[\t\n]", " ", conditionMessage(fit))))
  sims <- sort(list.files(dir, pattern = "[.]sim$"))
  data.frame(config = cf$name, file = c(sims, "<state>"),
             md5 = c(unname(tools::md5sum(file.path(dir, sims))), state_md5(fit)))
})
tab <- do.call(rbind, rows)
write.table(tab, args[2L], sep = "\t", quote = FALSE, row.names = FALSE)
cat(sprintf("%d configurations, %d files, %d errors -> %s\n", length(configs), nrow(tab),
            sum(tab$file == "<error>"), args[2L]))
