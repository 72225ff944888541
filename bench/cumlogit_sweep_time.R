# Seconds per sweep of two installations alternately (not a test): the fits of
# bench/cumlogit_sweep_cost.R, each in a fresh process, ROUNDS rounds
# (default 5), median per library. Seconds of the whole call over 3000 sweeps
# (its set-up and reading back included).
#
#   Rscript --vanilla bench/cumlogit_sweep_time.R OLDLIB NEWLIB [ROUNDS]

args <- commandArgs(trailingOnly = TRUE)
libs <- c(old = args[1], new = args[2])
rounds <- if (length(args) >= 3L) as.integer(args[3]) else 5L
one <- function(lib) {
  out <- tempfile(fileext = ".tsv")
  system2(file.path(R.home("bin"), "Rscript"),
          c("--vanilla", "bench/cumlogit_sweep_cost.R", lib, out), stdout = FALSE)
  utils::read.delim(out)[, 1:3]
}
runs <- do.call(rbind, lapply(seq_len(rounds), function(r)
  do.call(rbind, lapply(names(libs), function(l) cbind(lib = l, round = r, one(libs[[l]]))))))
med <- stats::aggregate(secs ~ model + sampler + lib, runs, stats::median)
wide <- stats::reshape(med, idvar = c("model", "sampler"), timevar = "lib", direction = "wide")
wide$ms_per_sweep.old <- 1000 * wide$secs.old / 3000
wide$ms_per_sweep.new <- 1000 * wide$secs.new / 3000
wide$change <- sprintf("%+.1f%%", 100 * (wide$secs.new / wide$secs.old - 1))
print(wide, row.names = FALSE)
