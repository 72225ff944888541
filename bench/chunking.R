# What running in chunks costs, and how fast an interrupt is honoured.
#
# 1. Overhead: a run of the wrapper (chunks of about 0.5 s, a run record and
#    the chain state written after each) against one .C call of the whole run
#    from the same state and seed. The wrapper's fixed cost before the first
#    iteration (checks, fingerprints, the set-up call) is timed on its own
#    (niter = 0) and taken out, so what remains is the cost of the chunks.
#    The files of both are compared byte for byte.
# 2. Interrupt latency: a child R process runs a long chain and gets SIGINT
#    at a random moment; the time until its result (with the saved state) is
#    on disk.
#
# Run: R_LIBS=.lib Rscript bench/chunking.R   (about 6 minutes)
suppressPackageStartupMessages(library(morvex))

reps <- 5L
tmp <- tempfile("mvxbench")
dir.create(tmp)
on.exit(unlink(tmp, recursive = TRUE))
new_dir <- function() {
  d <- tempfile("run", tmp)
  dir.create(d)
  d
}
texts <- function(dir) {
  f <- sort(list.files(dir, pattern = "[.]sim$"))
  vapply(file.path(dir, f), function(p) unname(tools::md5sum(p)), "")
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Cases: data and model of each wrapper; `raw` is the one .C call of the same
# run (theta_fixed given, random effects at 0, identity inverse variance).
cl_case <- function(d, niter, label) {
  n <- nrow(d)
  N <- length(unique(d$cluster))
  ni <- as.integer(table(factor(d$cluster, levels = unique(d$cluster))))
  X <- cbind(x1 = d$x1, x2 = d$x2)
  start <- c(1, 0, -1.5, 0.8, -0.5)
  list(label = label, niter = niter,
       wrapper = function(dir, niter) mcmc_cumlogit(
         d$y, ni = ni, X = X, XRE = matrix(1, n, 1), init = list(theta_fixed = start),
         niter = niter, nwrite = 100, dir = dir, max_size = Inf, max_time = Inf,
         ridge_move = FALSE),
       raw = function(dir, niter) .C(
         morvex:::C_mcmc_cumlogit, dir, d$y, 3L, n, N, ni, as.double(t(X)), rep(1, n), 2L, 1L,
         start, c(rep(0, 5), rep(1e-4, 5)), rep(1, n), double(0), 1L, 0L, 0L, 0L, integer(2),
         integer(6), double(N), 1L, 0L, c(0, 1), c(1L, 2L), c(0, 1e-4), c(100, 0), 0, 0L, 0L,
         0, 0, 0L, 0, integer(N), iter = 0L, c(as.integer(niter), 1L, 100L), integer(4), 1L, 6L,
         err = 0L))
}
po_case <- function(d, niter, label) {
  n <- nrow(d)
  N <- length(unique(d$cluster))
  ni <- as.integer(table(factor(d$cluster, levels = unique(d$cluster))))
  X <- cbind(1, d$x1, d$x2)
  start <- c(0.5, 0.3, -0.4)
  list(label = label, niter = niter,
       wrapper = function(dir, niter) mcmc_poisson(
         d$y, offset = log(d$t), ni = ni, X = X, XRE = matrix(1, n, 1),
         init = list(theta_fixed = start, theta_re = matrix(0, 1, N)), niter = niter,
         nwrite = 100, dir = dir, max_size = Inf, max_time = Inf, ridge_move = FALSE),
       raw = function(dir, niter) .C(
         morvex:::C_mcmc_poisson, dir, d$y, log(d$t), n, N, ni, as.double(t(X)), 3L, start,
         c(0, 0, 0, 1e-4, 1e-4, 1e-4), rep(1, n), 1L, double(N), 1L, 0L, c(0, 1), c(1L, 2L),
         c(0, 1e-4), c(100, 0), 0, 0L, 0L, 0, 0, 0L, 0, integer(N), iter = 0L,
         c(as.integer(niter), 1L, 100L), integer(4), 1L, 6L, err = 0L))
}

big_cl <- function(nclus, m) {
  set.seed(7)
  cluster <- rep(seq_len(nclus), each = m)
  x1 <- rnorm(nclus * m); x2 <- rbinom(nclus * m, 1, 0.5)
  eta <- 0.8 * x1 - 0.5 * x2 + rnorm(nclus)[cluster]
  y <- findInterval(eta + rlogis(length(eta)), c(-1, 0, 1.5))
  data.frame(cluster = cluster, y = y, x1 = x1, x2 = x2)
}

cases <- list(
  cl_case(cumlogit_example, 6000, "cumlogit, 2000 obs"),
  cl_case(cumlogit_example[cumlogit_example$cluster <= 10, ], 60000, "cumlogit, 100 obs"),
  utils::modifyList(cl_case(big_cl(2000, 25), 1000, "cumlogit, 50000 obs"), list(reps = 2L)),
  po_case(poisson_example, 15000, "poisson, 2000 obs"),
  po_case(poisson_example[poisson_example$cluster <= 10, ], 150000, "poisson, 100 obs"))

invisible(.Call(morvex:::C_morvex_set_progress, FALSE))
# What each chunk adds, timed on its own: the set-up of a .C call (objects,
# initial likelihood, opening the files) and the record and state written
# after it. Timing whole runs against each other is noisy on a shared
# machine (+-20% between identical runs here), so the overhead is also
# given as chunks x cost per chunk / run time.
commit_secs <- numeric(0)
trace("commit_run", where = asNamespace("morvex"), print = FALSE,
      tracer = quote(.t_commit <- proc.time()[["elapsed"]]),
      exit = quote(commit_secs <<- c(commit_secs, proc.time()[["elapsed"]] - .t_commit)))
cat("1. Chunking overhead (", reps, " runs of each, in alternation; times are minima)\n", sep = "")
rows <- list()
for (cs in cases) {
  t_raw <- t_wrap <- t_fixed <- numeric(0)
  for (r in seq_len(if (is.null(cs$reps)) reps else cs$reps)) {
    a <- new_dir(); b <- new_dir(); z <- new_dir()
    set.seed(r); t_raw[r] <- elapsed(cs$raw(a, cs$niter))
    n_chunks <- 0L
    options(morvex.chunk_hook = function(iter) n_chunks <<- n_chunks + 1L)
    commit_secs <- numeric(0)
    set.seed(r); t_wrap[r] <- elapsed(cs$wrapper(b, cs$niter))
    options(morvex.chunk_hook = NULL)
    commits <- commit_secs
    t_fixed[r] <- elapsed(cs$wrapper(z, 0L))
    if (!identical(unname(texts(a)), unname(texts(b)))) stop("files differ: ", cs$label)
  }
  setup <- median(vapply(1:20, function(i) elapsed(cs$raw(new_dir(), 0L)), 0))
  per_chunk <- setup + median(commits)
  rows[[cs$label]] <- data.frame(
    case = cs$label, niter = cs$niter, one_call_s = min(t_raw), wrapper_s = min(t_wrap),
    fixed_s = min(t_fixed), chunks = n_chunks, per_chunk_ms = 1000 * per_chunk,
    overhead_pct = 100 * n_chunks * per_chunk / min(t_raw),
    ab_pct = 100 * (min(t_wrap) - min(t_fixed) - min(t_raw)) / min(t_raw))
}
untrace("commit_run", where = asNamespace("morvex"))
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
print(format(tab, digits = 3), row.names = FALSE)
cat("overhead_pct: chunks x (set-up + record) / run time; ab_pct: wrapper - fixed cost - one call,",
    "relative (noisy)\n")
cat("files of the chunked runs identical to those of one call: yes\n\n")

cat("2. Interrupt latency (SIGINT at a random moment of a child's run)\n")
child <- file.path(tmp, "child.R")
writeLines(c(
  "a <- commandArgs(TRUE)",
  "suppressPackageStartupMessages(library(morvex))",
  "d <- if (a[4] == 'cumlogit') cumlogit_example else poisson_example",
  "writeLines(as.character(Sys.getpid()), paste0(a[2], '.tmp')); file.rename(paste0(a[2], '.tmp'), a[2])",
  "fit <- suppressWarnings(if (a[4] == 'cumlogit')",
  "  mcmc_cumlogit(d$y, cluster = d$cluster, X = cbind(d$x1, d$x2), XRE = matrix(1, nrow(d), 1),",
  "                niter = 1e6, nwrite = 100, dir = a[1], max_time = Inf)",
  "else {",

  "  mcmc_poisson(d$y, offset = log(d$t), cluster = d$cluster, X = cbind(1, d$x1, d$x2),",
  "               XRE = matrix(1, nrow(d), 1), niter = 1e6, nwrite = 100, dir = a[1], max_time = Inf)",
  "})",
  "saveRDS(fit$iter, paste0(a[3], '.tmp')); file.rename(paste0(a[3], '.tmp'), a[3])"), child)
rscript <- file.path(R.home("bin"), "Rscript")
lat <- list()
set.seed(1)
for (model in c("cumlogit", "poisson")) for (k in 1:6) {
  dir <- new_dir()
  pidf <- file.path(dir, "..", paste0(basename(dir), ".pid"))
  resf <- file.path(dir, "..", paste0(basename(dir), ".res"))
  system(paste(shQuote(rscript), "--vanilla", shQuote(child), shQuote(dir), shQuote(pidf),
               shQuote(resf), model, "> /dev/null 2>&1"), wait = FALSE)
  while (!file.exists(pidf) || !file.exists(file.path(dir, "morvex-state.rds"))) Sys.sleep(0.01)
  Sys.sleep(runif(1, 0.5, 2))
  t0 <- Sys.time()
  tools::pskill(as.integer(readLines(pidf)), tools::SIGINT)
  while (!file.exists(resf)) Sys.sleep(0.005)
  lat[[length(lat) + 1L]] <- data.frame(model = model,
                                        latency_s = as.numeric(Sys.time() - t0, units = "secs"),
                                        iter = readRDS(resf))
}
lat <- do.call(rbind, lat)
print(aggregate(latency_s ~ model, lat, function(v) c(median = median(v), max = max(v))))
