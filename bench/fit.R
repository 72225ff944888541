# Benchmark of the maximum-likelihood fits (not a test).
#
#   Rscript bench/fit.R [LIB]
#
# LIB: a library holding the installed package (default: the usual paths).
# Times fit_cumlogit against MASS::polr, ordinal::clm and VGAM::vglm on the
# proportional odds model (4 categories, 4 covariates), and fit_poisson against
# stats::glm.fit (intercept, 4 covariates, an offset), for n = 2,000, 20,000
# and 200,000. Every (method, n) runs in a fresh R process, so that its peak
# memory is its own: the peak resident set (VmHWM, reset before the fit) above
# the resident set before it, and the most R's heap grew (gc "max used").
# Each peer runs at its own default settings and also returns its covariance
# matrix (polr with Hess = TRUE).

args <- commandArgs(trailingOnly = TRUE)

bench_data <- function(n) {
  set.seed(20240 + n)
  x <- cbind(x1 = rnorm(n), x2 = runif(n, -1, 2), x3 = rbinom(n, 1, 0.4), x4 = rnorm(n))
  lat <- drop(x %*% c(0.8, -0.5, 0.6, 0.3)) + rlogis(n)
  t <- runif(n, 0.5, 4)
  list(x = x, ord = findInterval(lat, c(-1, 0, 1.2)), t = t,
       count = rpois(n, t * exp(0.3 + drop(x %*% c(0.5, -0.2, -0.4, 0.1)))))
}

methods <- list(
  morvex_cumlogit = function(d) {
    f <- morvex::fit_cumlogit(d$ord, X = d$x, V = cbind("(Intercept)" = rep(1, nrow(d$x))))
    list(coef = f$coefficients, vcov = f$inv_info_nr)
  },
  polr = function(d) {
    f <- MASS::polr(factor(d$ord) ~ d$x, Hess = TRUE)
    list(coef = c(-f$zeta, coef(f)), vcov = vcov(f))
  },
  clm = function(d) {
    f <- ordinal::clm(ordered(d$ord) ~ d$x)
    list(coef = coef(f), vcov = vcov(f))
  },
  vglm = function(d) {
    f <- VGAM::vglm(ordered(d$ord) ~ d$x, VGAM::cumulative(parallel = TRUE, reverse = TRUE))
    list(coef = VGAM::coef(f), vcov = VGAM::vcov(f))
  },
  morvex_poisson = function(d) {
    f <- morvex::fit_poisson(d$count, cbind(1, d$x), offset = log(d$t))
    list(coef = f$coefficients, vcov = f$inv_info)
  },
  glm.fit = function(d) {
    f <- stats::glm.fit(cbind(1, d$x), d$count, offset = log(d$t), family = stats::poisson())
    list(coef = f$coefficients, vcov = chol2inv(f$qr$qr[seq_len(f$rank), seq_len(f$rank)]))
  })

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

# One method at one size, in this process: prints "seconds peak_rss_mb r_heap_mb".
run_one <- function(method, n) {
  suppressPackageStartupMessages({
    library(morvex); library(MASS); library(ordinal); library(VGAM)
  })
  d <- bench_data(n)
  fn <- methods[[method]]
  invisible(gc(reset = TRUE))
  rss0 <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  gc0 <- gc(reset = TRUE)
  fn(d)
  hwm <- status_kb("VmHWM")
  gc1 <- gc()
  heap <- sum(gc1[, 6]) - sum(gc0[, 2])  # max used since the reset, MB
  reps <- max(1L, round(2e4 / n))
  secs <- system.time(for (r in seq_len(reps)) fn(d))[["elapsed"]] / reps
  cat(sprintf("%.6f %.1f %.1f\n", secs, (hwm - rss0) / 1024, heap))
}

if (length(args) >= 3 && args[1] == "--one") {
  if (length(args) >= 4) .libPaths(c(args[4], .libPaths()))
  run_one(args[2], as.numeric(args[3]))
  quit(save = "no")
}

lib <- if (length(args)) args[1] else ""
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
sizes <- c(2000, 20000, 200000)
groups <- list(cumlogit = c("morvex_cumlogit", "polr", "clm", "vglm"),
               poisson = c("morvex_poisson", "glm.fit"))
rows <- list()
for (g in names(groups)) for (n in sizes) for (m in groups[[g]]) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("--vanilla", shQuote(script), "--one", m, format(n, scientific = FALSE),
                   if (nzchar(lib)) shQuote(lib)), stdout = TRUE)
  v <- as.numeric(strsplit(tail(out, 1), " ")[[1]])
  rows[[length(rows) + 1]] <- data.frame(model = g, n = n, method = m, seconds = v[1],
                                         peak_rss_mb = v[2], r_heap_mb = v[3])
}
res <- do.call(rbind, rows)
ours <- ifelse(res$model == "cumlogit", "morvex_cumlogit", "morvex_poisson")
base <- res$seconds[match(paste(res$model, res$n, ours), paste(res$model, res$n, res$method))]
res$time_vs_morvex <- round(res$seconds / base, 2)
res$seconds <- signif(res$seconds, 3)
print(res, row.names = FALSE)
