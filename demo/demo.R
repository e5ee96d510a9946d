# Demonstration of what lumexa can do today.
library(lumexa)
cat("lumexa engine:", lumexa_core_info(), "\n")
