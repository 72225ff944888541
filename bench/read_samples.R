# Benchmark of read_samples() (not a test).
#
#   Rscript bench/read_samples.R [LIB]
#
# LIB: a library holding the installed package (default: the usual paths).
# Writes sample files of 170,000 rows in the library's number format (fixed
# notation from 1 on and for 0, scientific below 1, "1e50" for +Inf, three
# blanks after every value) with 1, 5, 6 and 40 values per row, as
# "iteration.sim", "betaF.sim", "varR.sim" (d = 2) and "b.sim" (40 random
# effects) hold them, and times reading each file into a numeric matrix:
#   read_samples        this package, default threads and one thread;
#   fread               data.table::fread, its default threads and one
#                       thread, alone and with as.matrix() (what read_samples
#                       returns);
#   old reader          the reader the package had before (readLines,
#                       strsplit, as.numeric, rbind), run once per file.
# Median wall time of 5 runs after one warm-up run (files in the page cache).
# data.table is installed into build/bench-lib from the configured
# repositories when it is missing.

args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages(library(morvex))

if (!requireNamespace("data.table", quietly = TRUE)) {
  lib <- file.path("build", "bench-lib")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
  if (!requireNamespace("data.table", quietly = TRUE)) {
    repos <- getOption("repos")
    if (is.null(repos) || !length(repos) || any(repos == "@CRAN@")) {
      utils::chooseCRANmirror(graphics = FALSE, ind = 1)
      repos <- getOption("repos")
    }
    utils::install.packages("data.table", lib = lib, repos = repos, quiet = TRUE)
  }
}
suppressPackageStartupMessages(library(data.table))

old_read_samples <- function(dir, files) {
  out <- lapply(files, function(f) {
    lines <- readLines(file.path(dir, paste0(f, ".sim")), warn = FALSE)
    lines <- lines[nzchar(trimws(lines))]
    vals <- lapply(strsplit(trimws(lines), "[[:space:]]+"), as.numeric)
    do.call(rbind, vals)
  })
  names(out) <- files
  out
}

library_format <- function(v) {
  ifelse(v >= 3.4028234663852886e38, "1e50",
         ifelse(v != 0 & abs(v) < 1, sprintf("%.6e", v), sprintf("%.6f", v)))
}

write_sim <- function(path, m) {
  txt <- matrix(library_format(m), nrow(m))
  writeLines(do.call(paste0, c(lapply(seq_len(ncol(txt)), function(j) paste0(txt[, j], "   ")))), path)
}

rows <- 170000L
dir <- tempfile("mvx-bench")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
set.seed(1)
writeLines(paste0(seq_len(rows), "   "), file.path(dir, "iteration.sim"))
shapes <- c(betaF = 5L, varR = 6L, b = 40L)
for (f in names(shapes)) {
  m <- matrix(rnorm(rows * shapes[[f]], sd = 2), rows)
  m[sample(length(m), 10)] <- Inf
  write_sim(file.path(dir, paste0(f, ".sim")), m)
}
files <- c("iteration", names(shapes))

median_time <- function(fn, k = 5L) {
  fn()
  stats::median(vapply(seq_len(k), function(i) system.time(fn())[["elapsed"]], 0))
}

dt_threads <- data.table::getDTthreads()
res <- do.call(rbind, lapply(files, function(f) {
  path <- file.path(dir, paste0(f, ".sim"))
  mine <- read_samples(dir, f)[[1]]
  ref <- as.matrix(data.table::fread(path, header = FALSE))
  stopifnot(identical(dim(mine), dim(ref)), max(abs(mine - ref) / pmax(abs(ref), 1)) < 1e-15)
  t_mine <- median_time(function() read_samples(dir, f))
  t_mine1 <- median_time(function() read_samples(dir, f, threads = 1L))
  t_fread <- median_time(function() data.table::fread(path, header = FALSE))
  t_fread_m <- median_time(function() as.matrix(data.table::fread(path, header = FALSE)))
  data.table::setDTthreads(1L)
  t_fread1 <- median_time(function() as.matrix(data.table::fread(path, header = FALSE)))
  data.table::setDTthreads(dt_threads)
  t_old <- system.time(old_read_samples(dir, f))[["elapsed"]]
  data.frame(file = paste0(f, ".sim"), cols = ncol(mine), MB = round(file.size(path) / 2^20, 1),
             read_samples = t_mine, read_samples_1thread = t_mine1, fread = t_fread,
             fread_matrix = t_fread_m, fread_matrix_1thread = t_fread1, old_reader = t_old,
             vs_fread = round(t_mine / t_fread, 2), vs_fread_matrix = round(t_mine / t_fread_m, 2))
}))
cat(sprintf("%d rows per file; data.table %s with %d threads by default; %d cores\n",
            rows, utils::packageVersion("data.table"), dt_threads, parallel::detectCores()))
print(res, row.names = FALSE)
t_all <- median_time(function() read_samples(dir))
cat(sprintf("whole directory (%d files): read_samples %.3f s\n", length(files), t_all))
