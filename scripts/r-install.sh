#!/usr/bin/env bash
# Installs the package into the library folder $1 (created if needed).
set -euo pipefail
lib="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$lib"
R CMD INSTALL --no-docs --no-html --library="$lib" "$root"
