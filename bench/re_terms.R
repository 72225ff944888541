# Benchmark of models with several random-effect terms (not a test).
#
#   Rscript --vanilla bench/re_terms.R LIB [ess|sweep|all] [ROUNDS]
#
# LIB: library holding the installed package. Second argument: which part
# (ess, moves, sweep or all; default "all"); third: rounds of part 1 (default 3), or "rK" for round K
# alone (rounds run side by side in separate processes).
# Environment: MORVEX_BENCH_PEERS=0 leaves out Stan; MORVEX_BENCH_DESIGN=counts
# (or crossed) runs part 1 on that design alone.
#
# 1. ESS per second, Morvex against Stan in the same run, on two designs:
#    - crossed: 100 raters x 50 items, each pair rated once (n = 5000), four
#      categories, P(Y > c) = logistic(theta_c + 0.8 x + a_rater + b_item),
#      theta = (1, 0, -1.5), a ~ N(0, 1), b ~ N(0, 0.5^2);
#      y ~ x + (1 | rater) + (1 | item);
#    - overdispersed counts: 200 clusters x 10 (n = 2000),
#      y ~ Poisson(exp(0.5 + 0.3 x + b_g + e_obs)), b ~ N(0, 0.5^2),
#      e ~ N(0, 0.4^2); count ~ x + (1 | g) + (1 | obs).
#    Morvex: the formula interface with its defaults (priors N(0, 100^2) on
#    thresholds and fixed effects, U(0, 100) on each SD; its moves), one chain,
#    warm-up 1000, 5000 kept; once with store_b = TRUE (the default: every
#    term's effects written every iteration) and once with store_b = FALSE.
#    Stan: the same priors (thresholds ordered[] with N(0, 100^2) each, as
#    Morvex's product prior restricted to the order), warm-up 1000, 2000 kept,
#    centred, non-centred and (counts) centred cluster term with non-centred
#    observation term. Compile time apart.
#    ESS: coda::effectiveSize of the kept draws (posterior::ess_bulk too);
#    ESS/s = ESS / wall seconds of the whole call after compilation (start
#    values, warm-up, checks and summary included). Min over thresholds or
#    intercept, fixed effect and each SD. The data stay fixed; rounds differ
#    in the chains' seeds.
#    After the table, for Morvex's slowest parameter: lag-1 autocorrelation,
#    for an SD the ratio of its posterior SD to its spread given the effects
#    (s / sqrt(2 N): the Gibbs step's reach; sweeps per independent draw grow
#    as its square), for the thresholds or the intercept their correlation
#    with the mean of each term's effects (the flat directions that one-level
#    updates cross slowly).
# 1b. (part "moves"; Morvex alone) the same with sampler = "plain" and with
#    the two terms in the other order, to see which term's effects the moves
#    of the sampler reach.
# 2. Seconds per sweep against n and the number of terms, low-level calls
#    (mcmc_cumlogit / mcmc_poisson, write_all = FALSE): n = 2e3, 2e4, 2e5;
#    term 1 clusters of 10, term 2 a crossed factor of 100 levels, term 3 one
#    level per observation. Seconds per sweep are the difference between runs
#    of 2k and k sweeps, over k (set-up left out).

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
part <- if (length(args) >= 2) args[2] else "all"
rounds <- if (length(args) < 3) 1:3 else if (grepl("^r", args[3])) as.integer(sub("^r", "", args[3])) else
  seq_len(as.integer(args[3]))
peers <- Sys.getenv("MORVEX_BENCH_PEERS", "1") != "0"
only_design <- Sys.getenv("MORVEX_BENCH_DESIGN")
suppressPackageStartupMessages({
  library(morvex)
  library(coda)
})

# ---- data ----
crossed_data <- function(R = 100, I = 50, seed = 20270103) {
  set.seed(seed)
  d <- expand.grid(rater = seq_len(R), item = seq_len(I))
  n <- nrow(d)
  d$x <- rnorm(n)
  eta <- 0.8 * d$x + rnorm(R)[d$rater] + rnorm(I, sd = 0.5)[d$item]
  pgt <- sapply(c(1, 0, -1.5), function(t) plogis(t + eta))
  d$y <- factor(rowSums(runif(n) < pgt), levels = 0:3, ordered = TRUE)
  d
}
counts_data <- function(G = 200, ni = 10, seed = 20270103) {
  set.seed(seed)
  n <- G * ni
  d <- data.frame(g = rep(seq_len(G), each = ni), obs = seq_len(n), x = rnorm(n))
  d$count <- rpois(n, exp(0.5 + 0.3 * d$x + rnorm(G, sd = 0.5)[d$g] + rnorm(n, sd = 0.4)))
  d
}

# ---- Morvex ----
designs <- list(crossed = list(fit = morvex_clmm, response = "y", terms = c("rater", "item")),
                counts = list(fit = morvex_glmm, response = "count", terms = c("g", "obs")))

# `terms`: the grouping factors in the order of the formula (the first is the
# clusters' term, the one the moves of the sampler see).
run_morvex <- function(design, d, seed, store_b = TRUE, terms = designs[[design]]$terms, ...) {
  dir <- tempfile("reterms")
  f <- stats::as.formula(paste(designs[[design]]$response, "~ x +",
                               paste(sprintf("(1 | %s)", terms), collapse = " + ")))
  secs <- system.time(fit <- suppressWarnings(designs[[design]]$fit(
    f, data = d, niter = 6000, warmup = 1000, seed = seed, dir = dir, progress = FALSE,
    store_b = store_b, ...)))[["elapsed"]]
  m <- as.matrix(fit)
  sds <- sprintf("sd[(Intercept)|%s]", designs[[design]]$terms)
  keep <- c(setdiff(colnames(m), c(".chain", ".iteration", sds)), sds)
  list(seconds = secs, draws = m[, keep, drop = FALSE], dir = fit$dirs[1], terms = terms)
}

# ---- Stan ----
stan_models <- list(
  crossed_centred = "
data { int n; int R; int I; int K; int y[n]; int rater[n]; int item[n]; vector[n] x; }
parameters { ordered[K - 1] cut; real beta; real<lower=0, upper=100> s_r;
  real<lower=0, upper=100> s_i; vector[R] a; vector[I] b; }
model { cut ~ normal(0, 100); beta ~ normal(0, 100); a ~ normal(0, s_r); b ~ normal(0, s_i);
  y ~ ordered_logistic(beta * x + a[rater] + b[item], cut); }",
  crossed_noncentred = "
data { int n; int R; int I; int K; int y[n]; int rater[n]; int item[n]; vector[n] x; }
parameters { ordered[K - 1] cut; real beta; real<lower=0, upper=100> s_r;
  real<lower=0, upper=100> s_i; vector[R] za; vector[I] zb; }
model { cut ~ normal(0, 100); beta ~ normal(0, 100); za ~ std_normal(); zb ~ std_normal();
  y ~ ordered_logistic(beta * x + s_r * za[rater] + s_i * zb[item], cut); }",
  counts_centred = "
data { int n; int G; int y[n]; int g[n]; vector[n] x; }
parameters { real alpha; real beta; real<lower=0, upper=100> s_g; real<lower=0, upper=100> s_o;
  vector[G] b; vector[n] e; }
model { alpha ~ normal(0, 100); beta ~ normal(0, 100); b ~ normal(0, s_g); e ~ normal(0, s_o);
  y ~ poisson_log(alpha + beta * x + b[g] + e); }",
  counts_noncentred = "
data { int n; int G; int y[n]; int g[n]; vector[n] x; }
parameters { real alpha; real beta; real<lower=0, upper=100> s_g; real<lower=0, upper=100> s_o;
  vector[G] zb; vector[n] ze; }
model { alpha ~ normal(0, 100); beta ~ normal(0, 100); zb ~ std_normal(); ze ~ std_normal();
  y ~ poisson_log(alpha + beta * x + s_g * zb[g] + s_o * ze); }",
  counts_mixed = "
data { int n; int G; int y[n]; int g[n]; vector[n] x; }
parameters { real alpha; real beta; real<lower=0, upper=100> s_g; real<lower=0, upper=100> s_o;
  vector[G] b; vector[n] ze; }
model { alpha ~ normal(0, 100); beta ~ normal(0, 100); b ~ normal(0, s_g); ze ~ std_normal();
  y ~ poisson_log(alpha + beta * x + b[g] + s_o * ze); }")

stan_data <- list(
  crossed = function(d) list(n = nrow(d), R = max(d$rater), I = max(d$item), K = 4L,
                             y = as.integer(d$y), rater = d$rater, item = d$item, x = d$x),
  counts = function(d) list(n = nrow(d), G = max(d$g), y = d$count, g = d$g, x = d$x))
# Stan's draws in Morvex's parametrisation and column order (theta_c = -cut_c).
stan_pars <- list(crossed = c("cut", "beta", "s_r", "s_i"),
                  counts = c("alpha", "beta", "s_g", "s_o"))
stan_to_morvex <- function(design, e) {
  if (design == "crossed") cbind(-e[, grep("^cut", colnames(e))], e[, c("beta", "s_r", "s_i")])
  else e[, stan_pars$counts]
}

compiled <- new.env()
stan_compile <- function(variant) {
  if (is.null(compiled[[variant]])) {
    suppressPackageStartupMessages(library(rstan))
    rstan::rstan_options(boost_lib = "/usr/include", auto_write = FALSE)
    secs <- system.time(sm <- rstan::stan_model(model_code = stan_models[[variant]],
                                                verbose = FALSE))[["elapsed"]]
    assign(variant, list(model = sm, compile = secs), envir = compiled)
  }
  compiled[[variant]]
}
run_stan <- function(design, variant, d, seed) {
  cm <- stan_compile(variant)
  secs <- system.time(fit <- suppressWarnings(rstan::sampling(
    cm$model, data = stan_data[[design]](d), chains = 1, warmup = 1000, iter = 3000,
    seed = seed, refresh = 0, pars = stan_pars[[design]])))[["elapsed"]]
  e <- rstan::extract(fit, stan_pars[[design]], permuted = FALSE)[, 1, ]
  list(seconds = secs, compile = cm$compile, draws = stan_to_morvex(design, e))
}

# ---- summaries ----
summarise_tool <- function(tool, r, names) {
  colnames(r$draws) <- names
  ess <- coda::effectiveSize(coda::mcmc(r$draws))
  bulk <- apply(r$draws, 2L, posterior::ess_bulk)
  list(tool = tool, seconds = r$seconds, compile = if (is.null(r$compile)) NA else r$compile,
       kept = nrow(r$draws), mean = colMeans(r$draws), ess = ess, ess_s = ess / r$seconds,
       min_ess_s = min(ess) / r$seconds, min_bulk_s = min(bulk) / r$seconds,
       slowest = names[which.min(ess)])
}
print_tools <- function(rows, names) {
  short <- sub("^sd\\[\\(Intercept\\)\\|(.*)\\]$", "sd|\\1", names)
  short <- sub("^\\(Intercept\\)\\[y>\"(.*)\"\\]$", "th>\\1", short)
  cat(sprintf("%-20s %7s %7s %5s %s %9s %9s  %s\n", "tool", "wall s", "compile", "kept",
              paste(sprintf("%9s", short), collapse = " "), "minESS/s", "minBulk/s", "slowest"))
  for (r in rows)
    cat(sprintf("%-20s %7.1f %7s %5d %s %9.1f %9.1f  %s\n", r$tool, r$seconds,
                if (is.na(r$compile)) "-" else sprintf("%.0f", r$compile), r$kept,
                paste(sprintf("%9.1f", r$ess_s), collapse = " "), r$min_ess_s, r$min_bulk_s,
                r$slowest))
  cat("(per-parameter columns: ESS/s)\nposterior means\n")
  for (r in rows)
    cat(sprintf("%-20s %s\n", r$tool, paste(sprintf("%9.3f", r$mean), collapse = " ")))
}

# Why Morvex's slowest parameter is slow (see the header).
diagnose <- function(design, r, names, d) {
  colnames(r$draws) <- names
  ess <- coda::effectiveSize(coda::mcmc(r$draws))
  slow <- names[which.min(ess)]
  x <- r$draws[, slow]
  cat(sprintf("  slowest %s: ESS %.0f of %d, lag-1 autocorrelation %.3f\n", slow, min(ess),
              length(x), stats::acf(x, lag.max = 1, plot = FALSE)$acf[2]))
  for (k in seq_along(r$terms)) {
    v <- r$terms[k]
    s <- r$draws[, sprintf("sd[(Intercept)|%s]", v)]
    Nk <- length(unique(d[[v]]))
    cat(sprintf(paste("  sd|%s (%d levels): posterior sd %.4f, spread given the effects",
                      "%.4f, ratio %.1f (squared %.0f sweeps), lag-1 %.3f\n"),
                v, Nk, stats::sd(s), mean(s) / sqrt(2 * Nk), stats::sd(s) / (mean(s) / sqrt(2 * Nk)),
                (stats::sd(s) / (mean(s) / sqrt(2 * Nk)))^2,
                stats::acf(s, lag.max = 1, plot = FALSE)$acf[2]))
  }
  # The location (first threshold or intercept) against each term's mean effect.
  loc <- r$draws[, 1L]
  files <- c("b", "b_2")
  keep <- tail(seq_len(nrow(read_samples(r$dir, "iteration")$iteration)), length(loc))
  for (k in seq_along(files)) {
    b <- read_samples(r$dir, files[k])[[files[k]]][keep, , drop = FALSE]
    mb <- rowMeans(b)
    cat(sprintf(paste("  %s vs mean effect of %s: correlation %.3f; ESS of that mean %.0f,",
                      "lag-1 %.3f\n"), names[1], r$terms[k], stats::cor(loc, mb),
                coda::effectiveSize(mb), stats::acf(mb, lag.max = 1, plot = FALSE)$acf[2]))
  }
}

variants <- list(crossed = c("crossed_centred", "crossed_noncentred"),
                 counts = c("counts_centred", "counts_noncentred", "counts_mixed"))

ess_round <- function(design, d, round) {
  rows <- list()
  mv <- run_morvex(design, d, seed = round)
  names <- colnames(mv$draws)
  rows$morvex <- summarise_tool("morvex", mv, names)
  mf <- run_morvex(design, d, seed = round, store_b = FALSE)
  rows$morvex_nob <- summarise_tool("morvex store_b=FALSE", mf, names)
  unlink(mf$dir, recursive = TRUE)
  if (peers) for (v in variants[[design]])
    rows[[v]] <- summarise_tool(paste0("stan ", sub("^[a-z]+_", "", v)),
                                run_stan(design, v, d, seed = round), names)
  cat(sprintf("\n== %s, round %d ==\n", design, round))
  print_tools(rows, names)
  if (peers) {
    best <- max(vapply(rows[grep("^stan", vapply(rows, `[[`, "", "tool"))], `[[`, 0, "min_ess_s"))
    cat(sprintf("morvex min ESS/s over the best Stan variant's: %.2f (store_b = FALSE: %.2f)\n",
                rows$morvex$min_ess_s / best, rows$morvex_nob$min_ess_s / best))
  }
  cat("Morvex diagnosis:\n")
  diagnose(design, mv, names, d)
  unlink(mv$dir, recursive = TRUE)
  invisible(rows)
}

if (part %in% c("ess", "all")) {
  cat(sprintf("%s, %s\n", R.version.string, sessionInfo()$BLAS))
  data <- list(crossed = crossed_data(), counts = counts_data())
  cat(sprintf("crossed: n = %d, category counts %s; counts: n = %d, mean count %.2f\n",
              nrow(data$crossed), paste(table(data$crossed$y), collapse = "/"),
              nrow(data$counts), mean(data$counts$count)))
  if (nzchar(only_design)) data <- data[only_design]
  for (round in rounds) for (design in names(data)) ess_round(design, data[[design]], round)
}

# ---- 1b. Morvex alone: its moves off, the terms in the other order ----
if (part %in% c("moves", "all")) {
  data <- list(crossed = crossed_data(), counts = counts_data())
  for (design in names(data)) {
    d <- data[[design]]
    runs <- list(default = run_morvex(design, d, 1),
                 plain = run_morvex(design, d, 1, sampler = "plain"),
                 swapped = run_morvex(design, d, 1, terms = rev(designs[[design]]$terms)))
    names <- colnames(runs$default$draws)
    cat(sprintf("\n== %s: Morvex default, sampler = \"plain\", terms swapped ==\n", design))
    print_tools(Map(function(r, tool) summarise_tool(tool, r, names), runs, names(runs)), names)
    for (k in names(runs)) {
      cat(k, "diagnosis:\n")
      diagnose(design, runs[[k]], names, d)
      unlink(runs[[k]]$dir, recursive = TRUE)
    }
  }
}

# ---- 2. seconds per sweep ----
sweep_data <- function(n, seed = 20270103) {
  set.seed(seed)
  cluster <- rep(seq_len(n / 10), each = 10)
  item <- sample.int(100, n, replace = TRUE)
  x <- rnorm(n)
  eta <- 0.5 * x + rnorm(n / 10)[cluster] + rnorm(100, sd = 0.5)[item] + rnorm(n, sd = 0.3)
  pgt <- sapply(c(1, 0, -1.5), function(t) plogis(t + eta))
  list(x = cbind(x = x), cluster = cluster, item = item, obs = seq_len(n),
       ord = as.integer(rowSums(runif(n) < pgt)), count = rpois(n, exp(0.3 + eta)))
}
sweep_run <- function(model, d, nterms, niter) {
  dir <- tempfile("sweep")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  n <- nrow(d$x)
  terms <- list(list(group = d$item), list(group = d$obs))[seq_len(nterms - 1L)]
  one <- cbind(rep(1, n))
  common <- list(cluster = d$cluster, XRE = one, re_dist = "normal", terms = terms,
                 niter = niter, nwrite = niter, write_all = FALSE, dir = dir, progress = FALSE)
  set.seed(1)
  invisible(capture.output(if (model == "cumlogit")
    do.call(mcmc_cumlogit, c(list(d$ord, X = d$x, V = one), common))
  else
    do.call(mcmc_poisson, c(list(d$count, X = cbind(1, d$x), hier_center = FALSE), common))))
}
per_sweep <- function(model, d, nterms, k) {
  t1 <- system.time(sweep_run(model, d, nterms, k))[["elapsed"]]
  t2 <- system.time(sweep_run(model, d, nterms, 2L * k))[["elapsed"]]
  (t2 - t1) / k
}

if (part %in% c("sweep", "all")) {
  cat("\n== seconds per sweep (term 1: clusters of 10; 2: + 100-level crossed factor;",
      "3: + one level per observation) ==\n")
  rows <- list()
  for (n in c(2e3, 2e4, 2e5)) {
    d <- sweep_data(n)
    k <- max(50L, as.integer(1e7 / n))
    for (model in c("cumlogit", "poisson")) for (nt in 1:3) {
      s <- per_sweep(model, d, nt, k)
      rows[[length(rows) + 1L]] <- data.frame(model = model, n = n, terms = nt, sweeps = k,
                                              ms_per_sweep = round(1e3 * s, 3),
                                              ns_per_sweep_obs = round(1e9 * s / n, 1))
    }
  }
  tab <- do.call(rbind, rows)
  print(tab, row.names = FALSE)
  cat("\nns per sweep per observation, by terms (columns) and n (rows):\n")
  for (model in c("cumlogit", "poisson")) {
    cat(model, "\n")
    tt <- tab[tab$model == model, ]
    print(stats::xtabs(ns_per_sweep_obs ~ n + terms, tt))
  }
}
