# The dependency installer's test of whether the system offers a package. Its
# old form, apt-cache piped into grep -q under pipefail, judged every package
# missing once the policy was longer than what grep read before it matched.
deps_script <- function() {
  f <- test_path("..", "..", "tools", "deps.sh")
  if (!file.exists(f)) skip("tools/deps.sh is not part of the installed tests")
  normalizePath(f)
}

# Status of sys_offers for `pkg`, with PATH starting at `bin`.
sys_offers_status <- function(pkg, bin = NULL) {
  path <- paste(c(bin, Sys.getenv("PATH")), collapse = .Platform$path.sep)
  cmd <- sprintf("PATH=%s; source %s; sys_offers %s", shQuote(path), shQuote(deps_script()),
                 shQuote(pkg))
  suppressWarnings(system2("bash", c("-c", shQuote(cmd)), stdout = FALSE, stderr = FALSE))
}

test_that("a long package policy is read whole", {
  skip_on_os("windows")
  bin <- withr::local_tempdir()
  writeLines(c("#!/bin/sh",
               "if [ \"$2\" = there ]; then echo '  Candidate: 1.0-1'; else echo '  Candidate: (none)'; fi",
               "yes '     500 http://archive.invalid/ stable/main amd64 Packages' | head -n 200000"),
             file.path(bin, "apt-cache"))
  Sys.chmod(file.path(bin, "apt-cache"), "755")
  expect_equal(sys_offers_status("there", bin), 0L)
  expect_equal(sys_offers_status("absent", bin), 1L)
})

test_that("the system's own package manager is asked correctly", {
  skip_on_os("windows")
  if (!nzchar(Sys.which("apt-cache"))) skip("no apt-cache on this system")
  policy <- suppressWarnings(system2("apt-cache", c("policy", "bash"), stdout = TRUE))
  if (!any(grepl("Candidate: [^(]", policy))) skip("the package lists of apt are empty")
  expect_equal(sys_offers_status("bash"), 0L)
  expect_equal(sys_offers_status("morvex-no-such-package"), 1L)
})
