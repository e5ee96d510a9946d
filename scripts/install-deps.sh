#!/usr/bin/env bash
# Installs every Debian package that building and testing lumexa needs. Safe to run again.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake gfortran pkg-config binutils
  r-base-dev r-cran-testthat r-cran-lme4 r-cran-minqa r-cran-nlme r-cran-matrix r-cran-emmeans r-cran-pbkrtest r-cran-lmertest
  nlohmann-json3-dev
  libblas-dev liblapack-dev libopenblas0-openmp libopenblas-openmp-dev
  libgtest-dev
  r-mathlib
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
