library(testthat)
library(lumexa)
test_check("lumexa")
