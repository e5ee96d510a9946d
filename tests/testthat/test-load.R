test_that("the native library loads and reports the engine version", {
  expect_identical(lumexa_core_info(), "Varoka Version 4.2")
  expect_true(is.loaded("zl_get_core_info", PACKAGE = "lumexa"))
})
