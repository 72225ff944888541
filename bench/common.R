# Shared pieces of the sampler benchmarks (bench/mcmc_cumlogit.R,
# bench/mcmc_poisson.R): loading the package, the ESS summary of one tool, the
# table printed, and the peers' runs. Sourced by the scripts, which set
# `par_names` (the parameters compared) and `spread_name` (the RE spread
# column of the table) first.

bench_setup <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args)) .libPaths(c(args[1], .libPaths()))
  suppressPackageStartupMessages({
    library(morvex)
    library(coda)
  })
  list(peers = Sys.getenv("MORVEX_BENCH_PEERS", "1") != "0",
       scaling = Sys.getenv("MORVEX_BENCH_SCALING", "1") != "0")
}

# One summary row per tool: ESS of every parameter and the minimum per second.
summarise_tool <- function(tool, draws, seconds, compile = NA) {
  stopifnot(ncol(draws) == length(par_names))
  colnames(draws) <- par_names
  ess <- coda::effectiveSize(coda::mcmc(draws))
  list(tool = tool, seconds = seconds, compile = compile, kept = nrow(draws),
       mean = colMeans(draws), ess = ess, min_ess_s = min(ess) / seconds,
       sigma_ess_s = ess[[spread_name]] / seconds)
}

print_tools <- function(rows) {
  cat(sprintf("\n%-8s %8s %8s %6s  %s  %9s %9s\n", "tool", "wall s", "compile", "kept",
              paste(sprintf("%8s", par_names), collapse = ""), "minESS/s",
              paste0(spread_name, "ESS/s")))
  for (r in rows)
    cat(sprintf("%-8s %8.2f %8s %6d  %s  %9.1f %9.1f\n", r$tool, r$seconds,
                if (is.na(r$compile)) "-" else sprintf("%.1f", r$compile), r$kept,
                paste(sprintf("%8.0f", r$ess), collapse = ""), r$min_ess_s, r$sigma_ess_s))
  cat("\nposterior means\n")
  for (r in rows)
    cat(sprintf("%-8s %s\n", r$tool, paste(sprintf("%8.3f", r$mean), collapse = "")))
}

# Stan: warm-up 1000, 2000 kept, one chain; the draws of `pars` as a matrix.
run_stan_model <- function(code, data, pars) {
  suppressPackageStartupMessages(library(rstan))
  rstan::rstan_options(boost_lib = "/usr/include", auto_write = FALSE)
  options(mc.cores = 1)
  compile <- system.time(sm <- rstan::stan_model(model_code = code, verbose = FALSE))[["elapsed"]]
  secs <- system.time(fit <- rstan::sampling(sm, data = data, chains = 1, warmup = 1000,
                                             iter = 3000, seed = 1, refresh = 0))[["elapsed"]]
  list(seconds = secs, compile = compile,
       draws = rstan::extract(fit, pars, permuted = FALSE)[, 1, ])
}

# JAGS: adapt 1000, burn-in 1000, 5000 kept, glm module.
run_jags_model <- function(code, data, inits, pars) {
  suppressPackageStartupMessages(library(rjags))
  rjags::load.module("glm", quiet = TRUE)
  inits <- c(inits, list(.RNG.name = "base::Mersenne-Twister", .RNG.seed = 1))
  secs <- system.time({
    m <- rjags::jags.model(textConnection(code), data = data, inits = inits, n.chains = 1,
                           n.adapt = 1000, quiet = TRUE)
    update(m, 1000, progress.bar = "none")
    s <- rjags::coda.samples(m, pars, n.iter = 5000, progress.bar = "none")[[1]]
  })[["elapsed"]]
  list(seconds = secs, draws = as.matrix(s))
}

# Adds the peers' rows (JAGS when rjags is installed), prints the table and
# each Morvex row's minimum ESS/s over the best peer's.
report_with_peers <- function(rows, peers, run_jags, run_stan, d) {
  jags <- peers && requireNamespace("rjags", quietly = TRUE)
  if (jags) {
    jg <- run_jags(d)
    rows$jags <- summarise_tool("jags", jg$draws, jg$seconds)
  }
  if (peers) {
    st <- run_stan(d)
    rows$stan <- summarise_tool("stan", st$draws, st$seconds, st$compile)
  }
  print_tools(rows)
  if (peers) {
    best <- max(if (jags) rows$jags$min_ess_s, rows$stan$min_ess_s)
    for (r in rows[!names(rows) %in% c("jags", "stan")])
      cat(sprintf("%s min ESS/s over the best peer's: %.2f%s\n", r$tool, r$min_ess_s / best,
                  if (r$tool == "morvex") " (goal: at least 3)" else ""))
  }
  invisible(rows)
}
