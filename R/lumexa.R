#' Version text of the lumexa engine.
lumexa_core_info <- function() .Call("zl_get_core_info", PACKAGE = "lumexa")
