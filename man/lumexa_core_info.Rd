\name{lumexa_core_info}
\alias{lumexa_core_info}
\title{Version Text of the lumexa Engine}
\description{
  Returns the version text of the native engine that the package has loaded.
}
\usage{
lumexa_core_info()
}
\value{
  A character string naming the engine and its version.
}
\examples{
lumexa_core_info()
}
