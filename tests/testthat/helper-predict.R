# Sites nested in regions (s1-s3 in r1, s4-s5 in r2) crossed with a treatment A, three cells
# missing: the data of the associated-factor prediction tests and the nesting they show.
lmx_nested_sites <- function() {
  set.seed(7)
  site_region <- c(s1 = "r1", s2 = "r1", s3 = "r1", s4 = "r2", s5 = "r2")
  d <- expand.grid(rep = 1:2, A = c("a1", "a2"), Site = names(site_region))
  d <- d[-c(3, 9, 14), ]
  d$Region <- site_region[as.character(d$Site)]
  d$y <- 3 + (d$A == "a2") + 2 * (d$Region == "r2") + rnorm(5)[as.integer(d$Site)] + rnorm(nrow(d), sd = 0.5)
  d <- data.frame(y = d$y, A = factor(as.character(d$A)), Region = factor(d$Region),
                  Site = factor(as.character(d$Site)))
  rownames(d) <- NULL
  list(d = d, site_region = site_region)
}
