#!/usr/bin/env bash
# Installs what the tests need and is missing: GoogleTest and CMake, and the R
# packages used by the tests. As root, from the system's packages (prebuilt);
# otherwise R packages come from CRAN and the missing system pieces are named.
set -euo pipefail

R_PKGS="testthat MASS VGAM ordinal lme4 numDeriv mvtnorm coda"
missing_r=$(Rscript --vanilla -e "p <- strsplit('$R_PKGS', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])")

have_gtest() { [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]; }
need_sys=""
have_gtest || need_sys="$need_sys libgtest-dev"
command -v cmake >/dev/null || need_sys="$need_sys cmake"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  debs="$need_sys"
  for p in $missing_r; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  if [ -n "${debs// /}" ]; then
    echo "deps: installing system packages:$debs"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null
    apt-get install -y -qq $debs >/dev/null
  fi
  missing_r=$(Rscript --vanilla -e "p <- strsplit('$R_PKGS', ' ')[[1]]; cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])")
elif [ -n "$need_sys" ]; then
  echo "deps: please install:$need_sys (e.g. apt-get install$need_sys)" >&2
  exit 1
fi

if [ -n "$missing_r" ]; then
  echo "deps: installing from CRAN: $missing_r"
  Rscript --vanilla -e "install.packages(strsplit('$missing_r', ' ')[[1]], repos = 'https://cloud.r-project.org')"
fi
