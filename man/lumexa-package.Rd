\name{lumexa-package}
\alias{lumexa-package}
\alias{lumexa}
\docType{package}
\title{Linear Mixed Models by REML with the Average-Information Algorithm}
\description{
  Fits linear mixed models by residual maximum likelihood (REML) with the
  average-information algorithm over sparse mixed-model equations: fixed, random and
  sparse terms, variance structures for random terms and residuals, known relationship
  matrices, Wald F tests. Also provides pedigree and relationship-matrix tools.
}
\details{
  The native library is built by CMake when the package is installed. A fit and the
  pedigree tools are reached through \code{.Call(..., PACKAGE = "lumexa")};
  \code{demo("demo", package = "lumexa")} shows a complete REML fit.
  \code{\link{lumexa_core_info}} reports the engine's version.
}
\keyword{package}
