# Replicates of the statistical validations run in parallel on the cores this
# process may use. Each replicate seeds the generator itself, so its result is
# the same whichever worker runs it and however many there are.

# Cores for the replicates: MORVEX_CORES if set, else the cores the process
# is allowed to run on (a taskset or cgroup mask narrows detectCores()), at
# most 2 under R CMD check --as-cran (which refuses more), 1 where R cannot fork.
validation_cores <- function() {
  set <- Sys.getenv("MORVEX_CORES")
  if (nzchar(set)) return(max(1L, as.integer(set)))
  if (.Platform$OS.type != "unix") return(1L)
  n <- parallel::detectCores()
  allowed <- tryCatch(parallel::mcaffinity(), error = function(e) NULL)
  if (length(allowed)) n <- min(n, length(allowed))
  limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_"))
  if (nzchar(limit) && limit != "false") n <- min(n, 2L)
  if (is.na(n)) 1L else max(1L, as.integer(n))
}

# fn(r) for r = 1..reps, each after set.seed(seed + r) (seed = NULL: fn
# seeds itself). set.seed scrambles its argument before filling the
# generator's state, so neighbouring seeds give unrelated streams: the
# replicates stay independent draws. Many short replicates are dealt out to
# the workers in advance; a few long ones go to whichever worker is free.
run_replicates <- function(reps, fn, seed, cores = validation_cores()) {
  one <- function(r) {
    if (!is.null(seed)) set.seed(seed + r)
    fn(r)
  }
  if (cores <= 1L) return(lapply(seq_len(reps), one))
  res <- parallel::mclapply(seq_len(reps), one, mc.cores = cores,
                            mc.preschedule = reps > 4L * cores)
  lost <- vapply(res, function(x) is.null(x) || inherits(x, "try-error"), logical(1))
  if (any(lost)) {
    msg <- Filter(function(x) inherits(x, "try-error"), res)
    stop(sprintf("%d of %d replicates failed in their worker: %s", sum(lost), reps,
                 if (length(msg)) trimws(msg[[1]]) else "worker ended without a result"))
  }
  res
}
