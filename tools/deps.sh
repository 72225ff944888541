#!/usr/bin/env bash
# Installs what the tests need and is missing: GoogleTest and CMake, and the R
# packages used by the tests. As root, from the system's packages (prebuilt),
# each R package the system does not offer from CRAN instead; otherwise R
# packages come from CRAN and the missing system pieces are named.
set -euo pipefail

R_PKGS="testthat MASS VGAM ordinal lme4 reformulas numDeriv mvtnorm coda posterior loo bayesplot emmeans brms digest future"

# True when the system's package manager offers package $1. The policy is read
# whole before it is searched: in a pipe, grep -q stops reading at the first
# match, apt-cache then dies of SIGPIPE and, under pipefail, the test fails.
sys_offers() {
  local policy
  policy=$(apt-cache policy "$1" 2>/dev/null) || return 1
  grep -q 'Candidate: [^(]' <<<"$policy"
}
# The packages of R_PKGS that R cannot load.
missing_r_pkgs() {
  Rscript --vanilla -e "p <- strsplit('$R_PKGS', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])"
}
# Sourced (tests), only the functions above are wanted.
[[ "${BASH_SOURCE[0]}" == "$0" ]] || return 0
missing_r=$(missing_r_pkgs)

have_gtest() { [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]; }
need_sys=""
have_gtest || need_sys="$need_sys libgtest-dev"
command -v cmake >/dev/null || need_sys="$need_sys cmake"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  wanted="$need_sys"
  # Optional: the locale data the test of sample files under a comma locale
  # builds its locale from (it skips without them).
  [ -f /usr/share/i18n/locales/de_DE ] && command -v localedef >/dev/null || wanted="$wanted locales"
  for p in $missing_r; do wanted="$wanted r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  if [ -n "${wanted// /}" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    # Only what the system offers: an R package it lacks comes from CRAN below.
    debs=""
    for d in $wanted; do
      if sys_offers "$d"; then debs="$debs $d"
      else echo "deps: no system package $d"; fi
    done
    if [ -n "$debs" ]; then
      echo "deps: installing system packages:$debs"
      apt-get install -y -qq $debs >/dev/null
    fi
  fi
  missing_r=$(missing_r_pkgs)
fi

need_sys=""
have_gtest || need_sys="$need_sys libgtest-dev"
command -v cmake >/dev/null || need_sys="$need_sys cmake"
if [ -n "$need_sys" ]; then
  echo "deps: please install:$need_sys (e.g. apt-get install$need_sys)" >&2
  exit 1
fi

if [ -n "$missing_r" ]; then
  echo "deps: installing from CRAN: $missing_r"
  # Not --vanilla: the repositories are the ones the user configured (site or
  # user profile); only when none is set, the first entry of R's own list of
  # CRAN mirrors.
  Rscript -e "pkgs <- strsplit('$missing_r', ' ')[[1]]
    repos <- getOption('repos')
    if (is.null(repos) || !length(repos) || identical(unname(repos['CRAN']), '@CRAN@'))
      utils::chooseCRANmirror(graphics = FALSE, ind = 1L, local.only = TRUE)
    utils::install.packages(pkgs)
    still <- pkgs[!vapply(pkgs, requireNamespace, TRUE, quietly = TRUE)]
    if (length(still)) stop('deps: could not install ', toString(still))"
fi
