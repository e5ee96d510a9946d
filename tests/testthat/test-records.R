# The JSON records that zl_main writes from the six R objects, seen through the debug = 1 print,
# and the R errors of bad input. The expected texts are written out from the record rules, never
# taken from earlier output.

# Runs zl_main, returning the console lines and the R error text (NA when none).
run_main <- function(o) {
  err <- NA_character_
  out <- capture.output(err <- lmx_error(lmx_main(o)))
  list(out = out, error = err)
}

# Splits the debug print into records: a title line (or none, for the model record) followed by
# a JSON text from "{" to the closing "}" at the start of a line; each record made compact.
debug_records <- function(lines) {
  recs <- list()
  titles <- character(0)
  i <- 1
  while (i <= length(lines)) {
    title <- NULL
    if (lines[i] == "{") {
      title <- ""
    } else if (i < length(lines) && lines[i + 1] == "{") {
      title <- lines[i]
      i <- i + 1
    }
    if (is.null(title)) { i <- i + 1; next }
    j <- i
    while (lines[j] != "}") j <- j + 1
    text <- paste(lines[i:j], collapse = "\n")
    text <- gsub("\n *", "", text)
    text <- gsub("\": ", "\":", text, fixed = TRUE)
    recs[[length(recs) + 1]] <- text
    titles <- c(titles, title)
    i <- j + 1
  }
  names(recs) <- titles
  recs
}

golden <- list(
  Options = '{"workspace":16000000.0,"pworkspace":16000000.0,"ailoadings":0,"aipenalty":0,"aising":0,"aodev":0,"aom":0,"cfixed":0,"debug":1,"eqorder":3,"extra":0,"fail":1,"fixgammas":0,"gamma_par":0,"gkrige":1,"glmminloop":1,"kenwrd":-1,"typeiii":0,"kenadj":0,"ftest":[],"knots":50,"maxit":30,"nsppoints":21,"oscillate":0,"pxem":0,"rotate_fa":0,"score":0,"splscale":-1.0,"splstp":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"stepsz":0.316,"threads":1,"tol":[0.0,0.0],"trace":0,"yxz":0,"design":0}',
  Data = '{"nrow":60,"ncol":5,"v_names":["y","Site","x","Block","units"],"mvi":-1e+37,"points":{"npts":0}}',
  MBF = '{"mbf":{"nrow":0,"ncol":0,"key":"-1","own_dc":"-1"}}',
  Formula = '{"ycol":[1],"(Intercept)":{"n_svm":0,"(Intercept)":{"nfac":1,"tlev":1,"(Intercept)":{"varsname":"(Intercept)","basename":"(Intercept)","call":"(Intercept)","constructor":"id","var_model":"id","flev":1,"dlev":1,"dcol":0,"avec":["(Intercept)"],"uid":0}}},"Site":{"n_svm":0,"Site":{"nfac":1,"tlev":3,"Site":{"varsname":"Site","basename":"Site","call":"Site","constructor":"id","var_model":"id","flev":3,"dlev":3,"dcol":2,"avec":["Site"],"uid":0}}},"x":{"n_svm":0,"x":{"nfac":1,"tlev":1,"x":{"varsname":"x","basename":"x","call":"x","constructor":"id","var_model":"id","flev":1,"dlev":60,"dcol":3,"avec":["x"],"uid":0}}}}',
  `Formula (random)` = '{"ycol":[0],"Block":{"n_svm":1,"sgvm":{"fun":"idv","call":"","nparam":1,"order":12,"names":["Block"],"type":["G"],"boundary":["P"],"vparam":[0.1]},"svm":[{"fun":"id","call":"Block","nparam":0,"order":12,"names":[],"type":[],"boundary":[],"vparam":[],"k":0}],"Block":{"nfac":1,"tlev":12,"Block":{"varsname":"Block","basename":"Block","call":"Block","constructor":"id","var_model":"id","flev":12,"dlev":12,"dcol":4,"avec":["Block"],"uid":0}}}}',
  Formula = '{"ycol":[-1]}',
  Residual = '{"cf":"","nested":0,"units":{"s_size":60,"rvm":{"fun":"idv","call":"","nparam":1,"order":60,"names":["units!R"],"type":["V"],"boundary":["P"],"vparam":[1.0],"k":0},"units":{"basename":"units","flev":60,"dlev":60,"dcol":5,"dvm":{"fun":"id","call":"id(units)","nparam":0,"order":60,"names":[],"type":[],"boundary":[],"vparam":[],"k":0}}},"glm":[{"distribution":"gaussian","link":"identity","dispersion":0.0,"total":"","phi":null}]}',
  '{"mvar_method":"ISUV","thr_levels":0,"wt_col":"","offset_col":"","vcc":{"rownames":["kappa"],"colnames":["vcc"],"values":[0.0]},"vcm":{"rownames":["vcm"],"colnames":["vcm"],"values":[0.0]},"predict":{"classify":""}}')
names(golden)[8] <- ""

test_that("debug 1 prints every record, titled, byte for byte", {
  r <- run_main(lmx_objects(debug = 1L))
  recs <- debug_records(r$out)
  expect_identical(names(recs), names(golden))
  for (k in seq_along(golden)) expect_identical(recs[[k]], golden[[k]], info = names(golden)[k])
})

test_that("debug levels other than 1 print no record", {
  for (d in c(0L, 3L)) {
    r <- run_main(lmx_objects(debug = d))
    expect_false(any(r$out %in% c("Options", "Data", "MBF", "Formula", "Residual")), info = d)
  }
})

# One record of the debug print, as an R string, for objects changed by `change`.
record_of <- function(title, change, nth = 1) {
  o <- lmx_objects(debug = 1L)
  o <- change(o)
  r <- run_main(o)
  recs <- debug_records(r$out)
  hits <- which(names(recs) == title)
  if (length(hits) < nth) return(paste("no record;", r$error))
  recs[[hits[nth]]]
}

test_that("option rules: ai.penalty, fail, step.size, spline.step, use.blas and term labels", {
  opt <- function(...) { extra <- list(...); function(o) { o$opts[names(extra)] <- extra; o } }
  has <- function(text, piece) grepl(piece, text, fixed = TRUE)
  cases <- list(
    list(opt(ai.penalty = -3L), '"aipenalty":0,'),
    list(opt(ai.penalty = 5L), '"aipenalty":5,'),
    list(opt(fail = "Soft"), '"fail":2,'),
    list(opt(fail = ""), '"fail":2,'),
    list(opt(step.size = NA_real_), '"stepsz":0.316,'),
    list(opt(step.size = 0), '"stepsz":0.316,'),
    list(opt(step.size = 0.5), '"stepsz":0.5,'),
    list(opt(spline.step = list(0.1, 0.2)), '"splstp":[0.0,0.0,0.1,0.0,0.2,0.0,0.0,0.0,0.0,0.0]'),
    # A fifth element has no slot in the ten-value table.
    list(opt(spline.step = list(1, 2, 3, 4, 5)), '"splstp":[0.0,0.0,1.0,0.0,2.0,0.0,3.0,0.0,4.0,0.0]'),
    list(opt(use.blas = "standard"), '"yxz":0,"use_van_blas":1,"design":0}'),
    list(opt(use.blas = "mkl"), '"use_van_blas":0'),
    list(opt(Ftest = c("Site", "x"), tol = c(1, 2.5)), '"ftest":["Site","x"]'),
    list(opt(tol = c(1, 2.5)), '"tol":[1.0,2.5]'),
    list(opt(maxit = 2.9, wvr = TRUE, lls_mult = 3L),
         '"maxit":2,'),
    list(opt(wvr = TRUE, lls_mult = 3L, json_debug_what = 0L),
         '"yxz":0,"json_debug_what":0,"design":0,"return_working_variables":1,"lls_mult":3.0}'),
    list(function(o) {
      mt <- attr(o$data, "model.terms")
      mt$Csparse <- list(Terms.obj = lmx_terms(~ Site + x))
      mt$dense <- list(Vars = list())  # no Terms.obj: no key
      attr(o$data, "model.terms") <- mt
      o
    }, '"design":0,"Csparse":["Site","x"]}'))
  for (k in seq_along(cases)) {
    text <- record_of("Options", cases[[k]][[1]])
    expect_true(has(text, cases[[k]][[2]]), info = paste(k, text))
  }
  expect_false(grepl("use_van_blas", golden$Options))
})

test_that("data record: NA cells, design points and missing codes", {
  change <- function(o) {
    o$data$x[2] <- NA
    pe <- new.env()
    pe$points <- as.numeric(1:12)
    pe$addrs <- list(c("t1", "t2", "t3"), c("d1", "d2", "d3"), c(1L, 2L, 3L), c(2L, 3L, 4L), c(0L, 1L, 0L))
    attr(o$data, "points.env") <- pe
    o
  }
  expect_identical(record_of("Data", change),
    paste0('{"nrow":60,"ncol":5,"v_names":["y","Site","x","Block","units"],"mvi":-1e+37,',
           '"points":{"npts":3,"term":["t1","t2","t3"],"dim":["d1","d2","d3"],"loc":[1,2,3],',
           '"len":[2,3,4],"type":[0,1,0]}}'))
  # A missing x cell is no distinct value of x.
  expect_true(grepl('"flev":1,"dlev":59,"dcol":3', record_of("Formula", change), fixed = TRUE))

  # Other points with no addresses: npts 0.
  change0 <- function(o) {
    attr(o$data, "points.env")$points <- c(5, 6)
    o
  }
  expect_true(grepl('"points":{"npts":0}', record_of("Data", change0), fixed = TRUE))
})

test_that("formula records: at(), and(), sbs() and gpf() factors, no intercept when multivariate", {
  change <- function(o) {
    df <- o$data
    vars <- list(
      Site = lmx_vars_entry("Site", levels(df$Site)),
      `at(Site)` = lmx_vars_entry("Site", levels(df$Site), fun = "at",
                                  facnam = c("at(Site, A)", "at(Site, C)"), AtLvls = c(1L, 3L)),
      x = lmx_vars_entry("x", "x"),
      sb = lmx_vars_entry("sb", c("a", "b"), fun = "sbs", call = "sbs(Site, c(1,2))",
                          argv = c("Site", "c(1,2)")),
      gp = lmx_vars_entry("gp", c("g1", "g2", "g3"), fun = "gpf", call = "gpf(Block)", argv = "Block"))
    attr(vars$sb$Lvls, "ilevels") <- c(1L, 2L)
    attr(vars$gp$Lvls, "ilevels") <- c(3L, 1L, 2L)
    tf <- terms(y ~ x)
    attr(tf, "term.labels") <- c("at(Site):x", "sb", "gp")
    o$data <- lmx_set_terms(df, "fixed", list(Terms.obj = tf, Vars = vars))
    o
  }
  text <- record_of("Formula", change)
  at_group <- function(level, flev)
    paste0('"', level, ':x":{"n_svm":0,"', level, ':x":{"nfac":2,"tlev":1,"', level,
           '":{"varsname":"at(Site)","basename":"Site","call":"', level,
           '","constructor":"at","var_model":"id","flev":', flev,
           ',"dlev":3,"dcol":2,"avec":["Site"],"uid":0},"x":{')
  expect_true(grepl(at_group("at(Site, A)", 1), text, fixed = TRUE), info = text)
  expect_true(grepl(at_group("at(Site, C)", 3), text, fixed = TRUE), info = text)
  # Extra data: sbs codes at position 1, the two codes counted in uid; gpf after them at 3.
  expect_true(grepl('"sb":{"varsname":"sb","basename":"Site","call":"sbs(Site, c(1,2))","constructor":"sbs","var_model":"id","flev":2,"dlev":2,"dcol":2,"avec":["Site","c(1,2)"],"edta_pos":1,"uid":2}',
                    text, fixed = TRUE), info = text)
  expect_true(grepl('"edta_pos":3,"uid":3}', text, fixed = TRUE), info = text)
  expect_true(grepl('^\\{"ycol":\\[1\\],"\\(Intercept\\)"', text))

  multi <- function(o) {
    attr(o$data, "traits")$mvar.method <- "MV"
    o
  }
  expect_false(grepl("(Intercept)", record_of("Formula", multi), fixed = TRUE))

  # A label of an and() entry: factors from its Obj, the label as the term name.
  and_terms <- function(o) {
    df <- o$data
    vars <- list(`and(Site:x)` = lmx_vars_entry("Site:x", "l", fun = "and"),
                 Site = lmx_vars_entry("Site", levels(df$Site)), x = lmx_vars_entry("x", "x"))
    tf <- terms(y ~ x)
    attr(tf, "term.labels") <- "and(Site:x)"
    o$data <- lmx_set_terms(df, "fixed", list(Terms.obj = tf, Vars = vars))
    o
  }
  expect_true(grepl('"and(Site:x)":{"n_svm":0,"and(Site:x)":{"nfac":2,"tlev":3,"Site":',
                    record_of("Formula", and_terms), fixed = TRUE))
})

test_that("random terms: str() groups, known matrices and marker effects", {
  change <- function(o) {
    df <- o$data
    comps <- list(list(FacNam = "Site", Fun = "vm", Call = "vm(Site, K)", Lvls = levels(df$Site),
                       Argv = c("Site", "K")),
                  list(FacNam = "Block", Fun = "id", Call = "id(Block)", Lvls = levels(df$Block),
                       Argv = "Block"))
    vars <- list(Site = lmx_vars_entry("Site", levels(df$Site), fungroup = "vm"),
                 Block = lmx_vars_entry("Block", levels(df$Block)),
                 x = lmx_vars_entry("x", "x"))
    tr <- terms(~ Site + x + Block)
    attr(tr, "str.group") <- c("g", "", "g")
    random <- list(Terms.obj = tr, Vars = c(vars, list(g = list(FacNam = "g", Call = comps))))
    o$data <- lmx_set_terms(df, "random", random)
    K <- diag(3) + 0.5
    M <- matrix(as.numeric(1:6), 3, 2, dimnames = list(NULL, c("m1", "m2")))
    attr(M, "scale") <- 2
    o$known <- list(obj = list(K = K),
                    info = list(Site = list(singG = "NSD", inverse = 0L, sparse = 0L, kelmoro = 1L,
                                            logdet = NA_real_, geneticGroups = c(0L, 0L), Source = "K")),
                    mef = list(effects = "Site", se = 1L, K = M))
    o$G <- list(g = list(variance = list(model = "str", size = 36L, initial = NA),
                         Site = list(initial = c(v = 1), tgamma = "V", con = "P")),
                x = list(variance = list(model = "idv", size = 1L, initial = c(x = 0.5),
                                         tgamma = "G", con = "P"), x = list(initial = NA)))
    o
  }
  text <- record_of("Formula (random)", change)
  ginv <- '"ginverse":{"dims":[3,3],"source":"K","term":"Site","singg":"NSD","inverse":0,"sparse":0,"kelmoro":1,"logdet":-1e-37,"gg":[0,0]}'
  expect_identical(text, paste0(
    '{"ycol":[0],"g":{"n_svm":2,',
    '"sgvm":{"fun":"str","call":"","nparam":0,"order":36,"names":[],"type":[],"boundary":[],"vparam":[]},',
    '"svm":[{"fun":"vm","call":"vm(Site, K)","nparam":1,"order":3,"names":["v"],"type":["V"],"boundary":["P"],"vparam":[1.0],"k":0,', ginv, '},',
    '{"fun":"id","call":"id(Block)","nparam":0,"order":12,"names":[],"type":[],"boundary":[],"vparam":[],"k":0}],',
    '"Site":{"nfac":1,"tlev":3,"Site":{"varsname":"Site","basename":"Site","call":"Site","constructor":"id","var_model":"vm","flev":3,"dlev":3,"dcol":2,"avec":["Site"],"uid":0,',
    '"mkr_effects":{"dims":[3,2],"nrm":"K","gscale":2.0,"pev":1}}},',
    '"Block":{"nfac":1,"tlev":12,"Block":{"varsname":"Block","basename":"Block","call":"Block","constructor":"id","var_model":"id","flev":12,"dlev":12,"dcol":4,"avec":["Block"],"uid":0}}},',
    '"x":{"n_svm":1,"sgvm":{"fun":"idv","call":"","nparam":1,"order":1,"names":["x"],"type":["G"],"boundary":["P"],"vparam":[0.5]},',
    '"svm":[{"fun":"id","call":"x","nparam":0,"order":1,"names":[],"type":[],"boundary":[],"vparam":[],"k":0}],',
    '"x":{"nfac":1,"tlev":1,"x":{"varsname":"x","basename":"x","call":"x","constructor":"id","var_model":"id","flev":1,"dlev":60,"dcol":3,"avec":["x"],"uid":0}}}}'))

  # Initial values under "and(name)", and the note for a factor without any.
  and_init <- function(o) {
    o$G$Block$`and(Block)` <- list(initial = c(b = 2), tgamma = "G", con = "F")
    attr(o$data, "model.terms")$random$Vars$Block$FunGroup <- "idv"
    o
  }
  expect_true(grepl('"svm":[{"fun":"idv","call":"Block","nparam":1,"order":12,"names":["b"],"type":["G"],"boundary":["F"],"vparam":[2.0],"k":0}]',
                    record_of("Formula (random)", and_init), fixed = TRUE))
  no_init <- function(o) { attr(o$data, "model.terms")$random$Vars$Block$FunGroup <- "idv"; o }
  expect_true("Initial values list component not found for Block" %in% run_main(no_init(lmx_objects(debug = 1L)))$out)
})

test_that("residual record: families, sections without dimensions, mthr, names", {
  change <- function(o) {
    r <- list(list(list(model = "idv", size = 60L, initial = NA)), o$resid$units)
    names(r) <- c("s\u00e9c", "units")
    r$units[[2]]$model <- structure(c(units = "mthr"), k = 2L)
    r$units[[2]]$uniq <- 1:3
    attr(r, "conditioning.factor") <- "Site"
    attr(r, "nested") <- 1L
    o$resid <- r
    o$data$n <- 10  # the binomial total names a data column
    attr(o$data, "family") <- list(list(id = c(binomial = 2L), link = c(logit = 2L), dispersion = 1.5,
                                        phi = 2, total = "n"))
    o
  }
  text <- record_of("Residual", change)
  expect_true(startsWith(text, paste0('{"cf":"Site","nested":1,"s__c":{"s_size":60,"rvm":{"fun":"idv","call":"",',
                                      '"nparam":0,"order":60,"names":[],"type":[],"boundary":[],"vparam":[],"k":0}},')),
              info = text)
  expect_true(grepl('"units":{"basename":"units","flev":60,"dlev":60,"dcol":5,"dvm":{"fun":"mthr","call":"id(units)","nparam":0,"order":60,"names":[],"type":[],"boundary":[],"vparam":[],"k":2}}',
                    text, fixed = TRUE), info = text)
  expect_true(endsWith(text, '"glm":[{"distribution":"binomial","link":"logit","dispersion":1.5,"total":"n","phi":2.0}]}'))
  no_family <- function(o) { attr(o$data, "family") <- list(); o }
  expect_false(grepl("glm", record_of("Residual", no_family), fixed = TRUE))
})

test_that("model record: weights, lterm and the prediction request", {
  change <- function(o) {
    attr(o$data, "Weights.col") <- c(x = 3L)
    attr(o$data, "last") <- list(Site = 3, Block = 12L)
    attr(o$data, "vcm") <- matrix(c(1, 2), 1, 2, dimnames = list("r", c("a", "b")))
    o$pred <- list(classify = c("trait", "Site"), levels = list(x = c(1, 2)),
                   present = list(prwts = c(0.5, 0.5)), ignore = "Block", use = character(0),
                   except = NULL, only = NULL, associate = list(c("Site", "Block")),
                   average = c("Block"), design.points = list(x = matrix(as.numeric(1:6), 3, 2), z = 4),
                   vcov = TRUE, sed = FALSE, parallel = 0L, aliased = FALSE, direct = 1L)
    o
  }
  expect_identical(record_of("", change), paste0(
    '{"mvar_method":"ISUV","thr_levels":0,"wt_col":"x","offset_col":"",',
    '"vcc":{"rownames":["kappa"],"colnames":["vcc"],"values":[0.0]},',
    '"vcm":{"rownames":["r"],"colnames":["a","b"],"values":[1.0,2.0]},',
    '"lterm":{"Site":3,"Block":12},',
    '"predict":{"classify":["trait","Site"],"levels":{"x":[1.0,2.0]},"prwts":[0.5,0.5],"ignore":["Block"],',
    '"use":[],"except":[],"only":[],"associate":[["Site","Block"]],"average":{"Block":[]},',
    '"design_points":{"x":{"values":[1.0,2.0,3.0,4.0,5.0,6.0],"dim":2},"z":{"values":[4.0],"dim":1}},',
    '"vcov":1,"sed":0,"parallel":0,"aliased":0,"direct":1}}'))
})

test_that("bad input ends the call with the exact R error text", {
  base <- lmx_objects()
  with_data <- function(f) function(o) { o$data <- f(o$data); o }
  cases <- list(
    list(with_data(function(d) { d$y <- as.character(d$y); d }),
         "Data column 1 (y) is neither INT nor REAL\n"),
    list(with_data(function(d) { attr(d, "model.terms")$fixed$Vars$Site <- NULL; d }),
         "Neither Site nor  found in Vars list\n"),
    list(with_data(function(d) { attr(d, "model.terms")$random$Vars$Block$Obj <- "Blk"; d }),
         "Internal error: Blk not found in data\n"),
    list(with_data(function(d) { attr(d, "traits")$lhs <- "yy"; d }),
         "Internal error: yy not found in data\n"),
    list(function(o) { o$resid$units[[2]]$model <- c(unit = "id"); o },
         "Internal error: unit not found in data\n"),
    list(with_data(function(d) { attr(attr(d, "model.terms")$random$Terms.obj, "str.group") <- "grp"; d }),
         "Cannot find Var$Call component for group grp\n"),
    list(function(o) {
      mt <- attr(o$data, "model.terms")
      attr(mt$random$Terms.obj, "str.group") <- "grp"
      mt$random$Vars$grp <- list(FacNam = "grp", Call = list(list(FacNam = "Block", Fun = "id",
                                 Call = "id(Block)", Lvls = 1:12, Argv = "Block")))
      attr(o$data, "model.terms") <- mt
      o
    }, "G.Param is NULL for str()\n"),
    list(function(o) { o$G$Block$variance$initial <- c(a = 1, b = 2); o$G$Block$variance$con <- c("P", "P"); o },
         "Internal error: Inconsistent object lengths (get_init), IVALS = 2, LAB = 1, CON = 2, NAM = 2"),
    list(function(o) { o$G$Block$variance$tgamma <- NULL; o },
         "Internal error: No Tgamma element (get_init)\n"),
    list(function(o) { o$resid$units[[1]]$con <- NULL; o },
         "Internal error: No Con element (get_init)\n"),
    list(with_data(function(d) { attr(d, "last") <- list(Site = "three"); d }),
         "last() expects an integer value holding the number of levels, the supplied value can not be coerced into an integer"),
    list(function(o) {
      o$pred <- list(classify = "Site", design.points = list(x = list(1)), vcov = 0L, sed = 0L,
                     parallel = 0L, aliased = 0L, direct = 0L)
      o
    }, "Elements of design.points must be vectors or matrices\n"),
    list(function(o) {
      o$pred <- list(classify = "Site", design.points = list(x = structure(diag(2), class = c("s", "matrix"))),
                     vcov = 0L, sed = 0L, parallel = 0L, aliased = 0L, direct = 0L)
      o
    }, "Design points must be in a matrix or vector"),
    list(with_data(function(d) {
      attr(d, "model.terms")$fixed$Vars$Site$Fun <- "sbs"
      attr(d, "model.terms")$fixed$Vars$Site$Argv <- "Site"
      d
    }), "Internal error: was expecting a Subset attribute with some data\n"),
    list(with_data(function(d) { attr(d, "model.terms")$random$Vars$Block$FunGroup <- "vm"; d }),
         "Source  not found in ainv_obj\n"),
    list(function(o) {
      o$known$mef <- list(effects = "Block", se = 0L)
      o$known$obj <- list(K = diag(12))
      o$known$info <- list(Block = list(singG = "", inverse = 0L, sparse = 0L, kelmoro = 0L,
                                        logdet = 0, geneticGroups = c(0L, 0L), Source = "K"))
      o
    }, "vm source name K not found in marker table\n"),
    list(function(o) { o$known$mef <- list(effects = "Block"); o$known$obj <- list(); o },
         "Cannot find term/fac Block in ainv_trm\n"),
    # Missing pieces that the R side is expected to give end the call rather than being read.
    list(function(o) { o$opts$maxit <- NULL; o }, "Element maxit is missing or empty\n"),
    list(with_data(function(d) { attr(d, "dpmv") <- NULL; d }), "Element dpmv is missing or empty\n"),
    list(function(o) { o$opts$cmat_root <- "../elsewhere"; o },
         "Option cmat_root must be a plain file name part in the working directory\n"),
    # Arrays the engine reads in place must hold what the record says.
    list(function(o) {
      o$known$obj <- list(K = matrix(1L, 12, 12))
      o$known$info <- list(Block = list(singG = "", inverse = 0L, sparse = 0L, kelmoro = 0L,
                                        logdet = 0, geneticGroups = c(0L, 0L), Source = "K"))
      o
    }, "Known matrix K must be stored as double\n"),
    list(with_data(function(d) {
      pe <- new.env()
      pe$points <- c(1, 2, 3)
      pe$addrs <- list("t", "d", 1L, 5L, 0L)
      attr(d, "points.env") <- pe
      d
    }), "Design points hold 3 values; 6 are needed\n"))
  for (k in seq_along(cases)) {
    o <- cases[[k]][[1]](base)
    expect_identical(run_main(o)$error, cases[[k]][[2]], info = k)
  }
})

test_that("mbf tables: key position, own data column and table size", {
  mbf_objects <- function(nux = 3L, table = matrix(as.numeric(1:9), 3, 3), key = "Site") {
    o <- lmx_objects(debug = 1L)
    me <- new.env()
    me$mbfAttr <- list(tab = list(nux = nux, ncz = 2L, key = c(key, "other"),
                                  colNames = c("c1", "c2", key, "c4", "c5")))
    me$mbFrames <- list(table)
    attr(o$data, "mbf.env") <- me
    o
  }
  r <- run_main(mbf_objects())
  expect_identical(debug_records(r$out)$MBF, '{"tab":{"nrow":3,"ncol":3,"key":3,"own_dc":1}}')
  expect_identical(run_main(mbf_objects(key = "Zone"))$error, "Internal error: Zone not found in data\n")
  expect_identical(run_main(mbf_objects(nux = 4L))$error,
                   "The mbf table tab must be a double matrix of 4 x 3 values\n")
  o <- mbf_objects()
  attr(o$data, "mbf.env")$mbfAttr$tab$colNames <- c("a", "b")
  expect_identical(run_main(o)$error, "Key Site not found in mbf file\n")
})

test_that("repeated failing calls leave R working", {
  o <- lmx_objects()
  o$data$y <- as.character(o$data$y)
  for (i in 1:50) lmx_error(lmx_main(o))
  gc()
  expect_identical(lmx_error(lmx_main(o)), "Data column 1 (y) is neither INT nor REAL\n")
})

test_that("known structures: the first matrix of a name stays, the last info entry of a name wins", {
  info <- function(logdet, source) list(singG = "", inverse = 1L, sparse = 0L, kelmoro = 0L,
                                        logdet = logdet, geneticGroups = c(1L, 2L), Source = source)
  ginverse_of <- function(known) {
    change <- function(o) {
      attr(o$data, "model.terms")$random$Vars$Block$FunGroup <- "vm"
      o$known <- known
      o
    }
    text <- record_of("Formula (random)", change)
    regmatches(text, regexpr('"ginverse":\\{[^}]*\\}', text))
  }
  K <- diag(12)
  expect_identical(
    ginverse_of(list(obj = list(K = K, K = diag(3)), info = list(Block = info(1.5, "K"), Block = info(2, "K")),
                     mef = list())),
    '"ginverse":{"dims":[12,12],"source":"K","term":"Block","singg":"","inverse":1,"sparse":0,"kelmoro":0,"logdet":1.5,"gg":[1,2]}')
  expect_identical(
    ginverse_of(list(obj = list(K = diag(3), L = K), info = list(Block = info(NA, "K"), Block = info(0, "L")),
                     mef = list())),
    '"ginverse":{"dims":[12,12],"source":"L","term":"Block","singg":"","inverse":1,"sparse":0,"kelmoro":0,"logdet":0.0,"gg":[1,2]}')
})
