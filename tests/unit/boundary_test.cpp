// The C hand-over of one small model, driven through the entry points of lumexa_api.h alone, as the
// R interface layer does it; the engine records are looked at only to check what the entry points
// left in them.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "doubles/r_callbacks_double.h"
#include "engine/model/boundary/c_interface.h"
#include "engine/model/text/core_version.h"
#include "engine/api/handles.h"
#include "engine/api/lumexa_api.h"
#include "engine/fit/fit_model.h"
#include "engine/model/records/control.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"

namespace {

// ---- the caller's side -------------------------------------------------------------------

std::string nth_string(const char* area, int k) {
  // Areas hold NUL-terminated strings packed end to end, and k counts from 1. The loop steps past
  // k-1 of them, so k = 3 skips two strings and returns the third.
  for (int i = 1; i < k; ++i) area += std::strlen(area) + 1;
  return area;
}
// Text of message k, counted from 1, from the record's packed text area.
std::string text_of(const c_error_handler_type& e, int k) { return nth_string(e.text_area, k); }
// Routine name of message k, counted from 1, from the packed routine area.
std::string routine_of(const c_error_handler_type& e, int k) { return nth_string(e.routine_area, k); }

// Every message of a record, for failure output.
std::string dump(const c_error_handler_type& e) {
  // Lists at most the first 20 messages. msg_type is indexed from zero while k counts from 1,
  // hence the k - 1.
  std::string s;
  for (int k = 1; k <= e.count && k <= 20; ++k)
    s += "[" + std::to_string(e.msg_type[k - 1]) + " " + routine_of(e, k) + "] " + text_of(e, k) + "\n";
  return s;
}

// Resolves a handle through cptr_to_handle_type and casts its object to T. The returned code is
// ignored, and a handle with no record gives nullptr. The cast is not checked, so the caller must
// name the record type that belongs to the handle's kind.
template <class T>
T* record_behind(void* handle) {
  handle_type::handle_record* rec = nullptr;
  int32_t code = 0;
  handle_type::cptr_to_handle_type(handle, rec, code);
  return rec != nullptr ? static_cast<T*>(rec->object) : nullptr;
}

// For readers that take a text and its length. The reader must leave the error flag clear and add
// no message at all, not even a warning.
void read_text(void (*reader)(c_error_handler_type*, void*, const char*, int32_t), void* h, const std::string& text) {
  c_error_handler_type err{};
  reader(&err, h, text.data(), static_cast<int32_t>(text.size()));
  ASSERT_EQ(err.error_flag, 0) << dump(err);
  ASSERT_EQ(err.count, 0) << dump(err);
}

// The handles of one fit, allocated as the interface layer does and freed at the end.
struct FitHandles {
  // One opaque handle per record of a fit. Each is filled by allocate_handle and set back to null
  // by deallocate_handle.
  void* opt = nullptr;
  void* data = nullptr;
  void* mbf = nullptr;
  void* fixed = nullptr;
  void* random = nullptr;
  void* sparse = nullptr;
  void* resid = nullptr;
  void* model = nullptr;
  void* rs = nullptr;

  // Each pair is a handle's address and the kind code it is allocated with. The failure tests
  // below echo these codes in their messages: data 3, options 2, model 4 and the fit structure 7.
  FitHandles() {
    const std::pair<void**, int32_t> kinds[] = {{&data, 3}, {&mbf, 5}, {&fixed, 1}, {&random, 1}, {&sparse, 1},
                                                {&resid, 6}, {&opt, 2},  {&model, 4}, {&rs, 7}};
    for (const auto& [h, code] : kinds) {
      c_error_handler_type err{};
      allocate_handle(&err, code, h);
      EXPECT_EQ(err.error_flag, 0) << dump(err);
      EXPECT_NE(*h, nullptr);
    }
  }
  // Frees the handles in the exact reverse of their allocation order. It checks that each handle
  // was nulled, so a freed handle cannot be reused by mistake.
  ~FitHandles() {
    for (void** h : {&rs, &model, &opt, &resid, &sparse, &random, &fixed, &mbf, &data}) {
      c_error_handler_type err{};
      deallocate_handle(&err, h);
      EXPECT_EQ(err.error_flag, 0) << dump(err);
      EXPECT_EQ(*h, nullptr);
    }
  }
  // Passes the handles in the argument order of c_fit_model, with the fit structure first and the
  // model record last.
  void fit(c_error_handler_type& err, RESULTS& res) {
    c_fit_model(&err, rs, data, mbf, fixed, random, sparse, resid, opt, model, &res);
  }
  // Dereferences the model record without a null check, so it needs a live model handle.
  class_model::model& mres() { return *record_behind<class_model::model>(model); }
};

// Installs a test fit driver for one test.
class DriverScope {
 public:
  // set_driver returns the driver it replaces. The destructor puts that one back, so a test's
  // driver never reaches the next test.
  explicit DriverScope(fit_model_seam::driver d) : previous_(fit_model_seam::set_driver(d)) {}
  ~DriverScope() { fit_model_seam::set_driver(previous_); }

 private:
  fit_model_seam::driver previous_;
};

// ---- texts as the interface layer writes them --------------------------------------------

const std::string kOptionsText =
    R"J({"workspace":1000000.0,"pworkspace":1000000.0,"ailoadings":0,"aipenalty":0,"aising":0,"aodev":0,"aom":0,)J"
    R"J("cfixed":0,"debug":0,"eqorder":3,"extra":0,"fail":2,"fixgammas":0,"gamma_par":0,"gkrige":1,"glmminloop":4,)J"
    R"J("kenwrd":0,"typeiii":0,"kenadj":0,"ftest":[],"knots":50,"maxit":13,"nsppoints":21,"oscillate":0,"pxem":1,)J"
    R"J("rotate_fa":0,"score":0,"splscale":1.0,"splstp":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],"stepsz":0.316,)J"
    R"J("threads":1,"tol":[0.0,0.0],"trace":0,"yxz":0})J";

// Six rows and three columns, with -9 marking a missing cell. The two design points each have
// length 1, which makes the points array 1 + 1 + 1 = 3 long. l_extra_dta 2 matches kExtraData.
const std::string kDataText =
    R"J({"nrow":6,"ncol":3,"v_names":["y","A","g"],"mvi":-9.0,"points":{"npts":2,"term":["A","A"],)J"
    R"J("dim":["1","1"],"loc":[1,2],"len":[1,1],"type":[1,1]},"l_extra_dta":2})J";

// One table of 3 rows and 2 columns, which is kTable's six values.
const std::string kMbfText = R"J({"tab":{"nrow":3,"ncol":2,"key":1,"own_dc":2}})J";

const std::string kFixedText =
    R"J({"ycol":[1],"(Intercept)":{"n_svm":0,"(Intercept)":{"nfac":1,"tlev":1,"(Intercept)":{"varsname":"(Intercept)",)J"
    R"J("basename":"(Intercept)","call":"(Intercept)","constructor":"id","var_model":"id","flev":1,"dlev":1,"dcol":0,)J"
    R"J("avec":["(Intercept)"],"uid":0}}},"A":{"n_svm":0,"A":{"nfac":1,"tlev":2,"A":{"varsname":"A","basename":"A",)J"
    R"J("call":"A","constructor":"id","var_model":"id","flev":2,"dlev":2,"dcol":2,"avec":[],"uid":0}}}})J";

// Three groups: a "vm" model whose factor also asks for marker effects; a group without variance
// models whose factor asks for marker effects too (it takes no pointer); a "kel" model whose
// known matrix has dims (5, 0).
std::string random_text(const char* marker_dims = "[4,2]") {
  // marker_dims is spliced into the first group's marker request. The default [4,2] fits kMarkers'
  // eight values, and [0,2] requests an empty marker matrix. Pointers are taken in the order Ginv,
  // markers, then the kel matrix.
  return std::string(R"J({"ycol":[0],"vm(g, Ginv)":{"n_svm":1,)J")
      + R"J("sgvm":{"fun":"idv","call":"","nparam":1,"order":1,"names":["vm(g, Ginv)"],"type":["V"],"boundary":["P"],"vparam":[0.1]},)J"
      + R"J("svm":[{"fun":"vm","call":"vm(g, Ginv)","nparam":0,"order":4,"names":[],"type":[],"boundary":[],"vparam":[],"k":0,)J"
      + R"J("ginverse":{"dims":[4,4],"source":"Ginv","term":"g","singg":"","inverse":1,"sparse":0,"kelmoro":0,"logdet":0.0,"gg":[0,0]}}],)J"
      + R"J("vm(g, Ginv)":{"nfac":1,"tlev":4,"vm(g, Ginv)":{"varsname":"vm(g, Ginv)","basename":"g","call":"vm(g, Ginv)",)J"
      + R"J("constructor":"vm","var_model":"vm","flev":4,"dlev":4,"dcol":3,"avec":["g","Ginv"],"uid":0,)J"
      + R"J("mkr_effects":{"dims":)J" + marker_dims + R"J(,"nrm":"Ginv","gscale":1.0,"pev":1}}}},)J"
      + R"J("z":{"n_svm":0,"z":{"nfac":1,"tlev":2,"z":{"varsname":"z","basename":"z","call":"z","constructor":"vm",)J"
      + R"J("var_model":"vm","flev":2,"dlev":2,"dcol":2,"avec":["z"],"uid":0,)J"
      + R"J("mkr_effects":{"dims":[2,1],"nrm":"M","gscale":1.0,"pev":0}}}},)J"
      + R"J("h":{"n_svm":1,"sgvm":{"fun":"idv","call":"","nparam":1,"order":1,"names":["h"],"type":["V"],"boundary":["P"],"vparam":[0.1]},)J"
      + R"J("svm":[{"fun":"kel","call":"h","nparam":0,"order":5,"names":[],"type":[],"boundary":[],"vparam":[],"k":0,)J"
      + R"J("ginverse":{"dims":[5,0],"source":"K","term":"h","singg":"","inverse":0,"sparse":0,"kelmoro":1,"logdet":0.0,"gg":[0,0]}}],)J"
      + R"J("h":{"nfac":1,"tlev":5,"h":{"varsname":"h","basename":"h","call":"h","constructor":"kel","var_model":"kel",)J"
      + R"J("flev":5,"dlev":5,"dcol":3,"avec":["h"],"uid":0}}}})J";
}

// A sparse formula with no response column and no terms.
const std::string kSparseText = R"J({"ycol":[-1]})J";

// One residual section of size 6, one for each data row, with an identity dimension model.
const std::string kResidualText =
    R"J({"cf":"","nested":0,"units":{"s_size":6,"rvm":{"fun":"idv","call":"","nparam":1,"order":6,"names":["units!R"],)J"
    R"J("type":["V"],"boundary":["P"],"vparam":[1.0],"k":0},"units":{"basename":"units","flev":6,"dlev":6,"dcol":4,)J"
    R"J("dvm":{"fun":"id","call":"units","nparam":0,"order":6,"names":[],"type":[],"boundary":[],"vparam":[],"k":0}}}})J";

// Asks for one prediction table classified by A, with SEDs but no variance matrix.
const std::string kModelText =
    R"J({"mvar_method":"ISUV","thr_levels":0,"wt_col":"","offset_col":"","vcc":{"rownames":[],"colnames":[],"values":[]},)J"
    R"J("vcm":{"rownames":[],"colnames":[],"values":[]},"predict":{"classify":["A"],"levels":[],"prwts":[],"ignore":[],)J"
    R"J("use":[],"except":[],"only":[],"associate":[],"average":[],"design_points":[],"vcov":0,"sed":1,"parallel":0,)J"
    R"J("aliased":0,"direct":0}})J";

// The caller's arrays.
const double kDataValues[18] = {1, 2, -9, 4, 5, 6, /* A */ 1, 1, 1, 2, 2, 2, /* g */ 1, 2, 3, 4, 1, 2};
// Three values, the length the points text implies.
const double kDesignPoints[3] = {1.5, 2.5, 0};
// Two values, matching l_extra_dta.
const double kExtraData[2] = {7, 8};
// The 3-by-2 table in storage order, with the first column 1..3 and the second 0.1..0.3.
const double kTable[6] = {1, 2, 3, 0.1, 0.2, 0.3};
// A 4-by-4 identity matrix, for the 4-by-4 ginverse of the first group.
const double kGinv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Eight values for the 4-by-2 marker matrix.
const double kMarkers[8] = {0, 1, 2, 1, 1, 0, 2, 1};
// Five values for the kel matrix, whose dims (5, 0) are stored as 5 by 1.
const double kKel[5] = {1, 2, 3, 4, 5};

// ---- a fit that fills the results as fit control will -------------------------------------

template <class T>
void fill_vector(lumexa::OwnedArray1<T>& v, int n, T first) {
  // The vector is indexed from 1 and holds first, first+1, and so on. For example, fill_vector(v,
  // 10, 0.5) gives v(3) = 2.5 and v(10) = 9.5, the values the hand-over test reads back.
  v.allocate(1, n);
  for (int i = 1; i <= n; ++i) v(i) = first + static_cast<T>(i - 1);
}
template <class T>
void fill_matrix(lumexa::OwnedArray2<T>& m, int rows, int cols, T first) {
  // Fills the matrix in storage order from first upward, so element k of data() is first + k.
  m.allocate(rows, cols);
  for (int64_t k = 0; k < m.size(); ++k) m.data()[k] = first + static_cast<T>(k);
}
void fill_texts(lumexa::TextArray1& v, const std::vector<std::string>& values) { lumexa::assign_text_vector(v, values); }

// Writes a full result set into the model record and the fit structure, sized so that every slot
// of RESULTS has a distinct length that can be checked.
void whole_fit(error_handler_type::error_handler&, reml_struct::reml_s& rs) {
  class_model::model& m = *rs.mres;
  m.ifault = 0;
  m.converge = 1;
  m.nit = 4;
  m.nedf = 4;
  m.nwv = 10;
  m.nsing = 0;
  // Parameter slots start at entry 3. With ten parameters that gives a length of 10 - 3 + 1 = 8
  // and a pointer to vparameters(3).
  m.nfrstg = 3;
  fill_vector(m.noeff, 2, 1);
  // Three term rows of five columns. Their first two columns (1–1, 2–3, 4–7) stay inside the seven
  // solutions, so the range check passes. The integer slot gets 3 × 5 = 15 entries.
  m.equations.allocate(3, 5);
  const int32_t rows[3][5] = {{1, 1, 1, 1, 0}, {2, 3, 1, 2, 0}, {4, 7, 2, 3, 0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) m.equations(i + 1, j + 1) = rows[i][j];
  fill_texts(m.facnam, {"(Intercept)", "A", "vm(g, Ginv)"});
  // p_con joins letters 3..10 of tgamma ("GRCPLUXY") and then letters 3..10 of gmcstr
  // ("PPPUUUBS").
  fill_texts(m.tgamma, {"F", "V", "G", "R", "C", "P", "L", "U", "X", "Y"});
  fill_texts(m.gmcstr, {"F", "F", "P", "P", "P", "U", "U", "U", "B", "S"});
  // The longest name, "units!R", is 7 characters wide and sets the width at which p_vpn pads every
  // name.
  fill_texts(m.vp_names, {"n1", "n2", "g", "h.var", "units!R", "a", "bb", "ccc", "dddd", "e"});
  m.loglik = -10.25;
  m.sigma2 = 1.5;
  // Given as negative here. After the fit, both the record and the results read +5.5.
  m.deviance = -5.5;
  m.det = 2.0;
  fill_vector(m.vparameters, 10, 0.5);
  fill_vector(m.nextvp, 10, 10.5);
  fill_vector(m.score, 10, 100.0);
  fill_matrix(m.soln, 7, 1, 0.25);
  fill_vector(m.vsoln, 7, 0.01);
  fill_matrix(m.resid, 6, 1, -1.0);
  fill_vector(m.linear_prd, 6, 3.0);
  fill_vector(m.yssqu, 2, 9.0);
  fill_vector(m.hat, 6, 0.1);
  // Passed through as a 55-long real slot.
  fill_vector(m.ai, 55, 1.0);
  fill_matrix(m.appstvar, 10, 2, 0.0);
  fill_matrix(m.aov, 2, 7, 1.0);
  // Filled, but the expected real slot 16 stays empty and of length 0.
  fill_matrix(m.aodev, 4, 2, 1.0);
  fill_matrix(m.trace, 14, 5, 0.0);
  fill_vector(m.cfixed, 3, 2.0);
  fill_vector(m.csparse_val, 2, 0.5);
  fill_matrix(m.csparse_id, 4, 2, 1);
  fill_matrix(m.mkrfx, 4, 2, 0.0);
  // Uses the prediction table the model reader set up, with SEDs requested, so all three rows are
  // handed over.
  predictions::predict& p = m.prd(1);
  p.npvals = 3;
  p.npcols = 3;
  fill_matrix(p.prdvals, 3, 3, 1.0);
  fill_vector(p.prdlevs, 2, 1.0);
  fill_vector(p.l_prdlevs, 1, 2);
  fill_matrix(p.avsed, 4, 1, 0.5);
  fill_vector(p.sed, 3, 0.7);
  p.heading.set("Predicted values of y");
  // The design values and columns become integer slot 7 and real slot 19, each of length 3. The
  // seven row offsets become integer slot 8.
  fill_vector(rs.design.val, 3, 1.0);
  fill_vector(rs.design.col, 3, 1);
  fill_vector(rs.design.row_offset, 7, 0);
  // Copied to res.max_num_threads.
  rs.max_num_threads = 2;
  // The fit settles the level counts of the random factors.
  rs.random->struc_group(2).terms(1).fac(1).nlev = 7;
}

// ---- the whole hand-over ------------------------------------------------------------------

TEST(Boundary, WholeHandOverOfASmallModel) {
  // The scope object keeps whole_fit installed until the test ends.
  DriverScope driver(whole_fit);
  lumexa::DiagnosticCapture capture;
  RESULTS res;
  // Filling with 0xAB makes any slot the entry point forgets show a pattern rather than zero.
  std::memset(&res, 0xAB, sizeof res);
  {
    FitHandles h;
    read_text(c_fresh_options, h.opt, kOptionsText);

    c_error_handler_type err{};
    // The record keeps the caller's pointers rather than copies, as the pointer-equality checks
    // below show.
    c_fresh_data(&err, h.data, kDataText.data(), static_cast<int32_t>(kDataText.size()), kDataValues, kDesignPoints,
                 kExtraData);
    ASSERT_EQ(err.error_flag, 0) << dump(err);

    // Only one table is passed, as the mbf text asks for one.
    const double* tables[] = {kTable};
    c_fresh_mbf(&err, h.mbf, kMbfText.data(), static_cast<int32_t>(kMbfText.size()), 1, tables);
    ASSERT_EQ(err.error_flag, 0) << dump(err);

    // The fixed formula needs no matrices, but it is read against the mbf record.
    c_fresh_formula(&err, h.fixed, kFixedText.data(), static_cast<int32_t>(kFixedText.size()), 0, nullptr, h.mbf);
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    const std::string random = random_text();
    // Consumed in order by the random groups that ask for matrices: the ginverse, the markers,
    // then the kel matrix. The second group asks for markers but takes no pointer.
    const double* matrices[] = {kGinv, kMarkers, kKel};
    c_fresh_formula(&err, h.random, random.data(), static_cast<int32_t>(random.size()), 3, matrices, h.mbf);
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    c_fresh_formula(&err, h.sparse, kSparseText.data(), static_cast<int32_t>(kSparseText.size()), 0, nullptr, h.mbf);
    ASSERT_EQ(err.error_flag, 0) << dump(err);

    read_text(c_fresh_residual, h.resid, kResidualText);
    read_text(c_fresh_model, h.model, kModelText);

    // What the readers and the attachment left in the records.
    EXPECT_EQ(record_behind<options::control>(h.opt)->maxit, 13);
    // The data record refers to kDataValues in place, with the shape given by the text.
    const auto& d = *record_behind<class_data::data>(h.data);
    EXPECT_EQ(d.dta.data(), kDataValues);
    EXPECT_EQ(d.dta.rows(), 6);
    EXPECT_EQ(d.dta.cols(), 3);
    EXPECT_EQ(d.p_values.data(), kDesignPoints);
    // Each design point has length 1, so the count is 1 + 1 + 1 = 3.
    EXPECT_EQ(d.p_values.size(), 3);  // sum of the lengths + 1
    EXPECT_EQ(d.extra_dta.data(), kExtraData);
    EXPECT_EQ(d.extra_dta.size(), 2);
    // y without its missing cell: 1, 2, 4, 5, 6.
    EXPECT_DOUBLE_EQ(d.summary(1, 1), 1.0);
    EXPECT_DOUBLE_EQ(d.summary(2, 1), 18.0 / 5.0);
    EXPECT_DOUBLE_EQ(d.summary(3, 1), 6.0);
    EXPECT_DOUBLE_EQ(d.summary(4, 1), 5.0);
    const auto& mbf = *record_behind<class_mbf::mbf_s>(h.mbf);
    ASSERT_EQ(mbf.n_files, 1);
    EXPECT_EQ(mbf.mbf_file(1).values.data(), kTable);
    EXPECT_EQ(mbf.mbf_file(1).values.rows(), 3);
    EXPECT_EQ(mbf.mbf_file(1).values.cols(), 2);
    const auto& rf = *record_behind<class_formula::formula>(h.random);
    ASSERT_EQ(rf.ngroups, 3);
    // The ginverse is bound to the caller's array in place, at the 4 × 4 shape from the text.
    EXPECT_EQ(rf.struc_group(1).svm(1).ginverse.giv.data(), kGinv);
    EXPECT_EQ(rf.struc_group(1).svm(1).ginverse.giv.rows(), 4);
    EXPECT_EQ(rf.struc_group(1).svm(1).ginverse.giv.cols(), 4);
    EXPECT_EQ(rf.struc_group(1).terms(1).fac(1).mkr_effects.mkrmat.data(), kMarkers);
    EXPECT_EQ(rf.struc_group(1).terms(1).fac(1).mkr_effects.mkrmat.rows(), 4);
    EXPECT_EQ(rf.struc_group(1).terms(1).fac(1).mkr_effects.mkrmat.cols(), 2);
    // The marker request is bound to factor 1 of the first group.
    EXPECT_EQ(rf.struc_group(1).terms(1).mkr_factor, 1);
    // The second group has no variance models, so its marker request gets no matrix and mkr_factor
    // stays 0.
    EXPECT_EQ(rf.struc_group(2).terms(1).fac(1).mkr_effects.mkrmat.data(), nullptr);
    EXPECT_EQ(rf.struc_group(2).terms(1).mkr_factor, 0);
    EXPECT_EQ(rf.struc_group(3).svm(1).ginverse.giv.data(), kKel);
    EXPECT_EQ(rf.struc_group(3).svm(1).ginverse.giv.rows(), 5);
    // The text's dims (5, 0) are stored with one column.
    EXPECT_EQ(rf.struc_group(3).svm(1).ginverse.giv.cols(), 1);

    // The five printers.
    capture.clear();
    // Each printer's output must be bracketed by "TITLE ..." at the start and "... TITLE" at the
    // end. The capture is cleared between printers so that each one is checked alone.
    for (auto [print, handle, title] :
         {std::make_tuple(c_print_options, h.opt, "TYPE(CONTROL)"), std::make_tuple(c_print_data, h.data, "TYPE(DATA)"),
          std::make_tuple(c_print_formula, h.random, "TYPE(FORMULA)"),
          std::make_tuple(c_print_residual, h.resid, "TYPE(RESIDUAL)"),
          std::make_tuple(c_print_model, h.model, "TYPE(MODEL)")}) {
      c_error_handler_type perr{};
      print(&perr, handle);
      EXPECT_EQ(perr.error_flag, 0) << dump(perr);
      const std::string out = capture.text();
      EXPECT_NE(out.find(std::string(title) + " ..."), std::string::npos) << title;
      EXPECT_NE(out.find(std::string("... ") + title), std::string::npos) << title;
      capture.clear();
    }

    // Runs whole_fit through the real entry point. There must be no messages at all.
    h.fit(err, res);
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    EXPECT_EQ(err.count, 0) << dump(err);

    // The block, slot by slot.
    const class_model::model& m = h.mres();
    // The fit structure now points at the same data and random-formula records the readers filled.
    const auto& rs = *record_behind<reml_struct::reml_s>(h.rs);
    EXPECT_EQ(rs.data, &d);
    EXPECT_EQ(rs.random, &rf);
    // Thirteen integer slots. For example, 15 is 3 × 5 for the equations and 8 is csparse_id's 4 ×
    // 2. The last two stay empty because no working variables were formed.
    const int32_t want_int_len[13] = {1, 1, 1, 1, 1, 2, 15, 3, 7, 6, 8, 0, 0};
    const int32_t* want_int_ptr[13] = {&m.ifault, &m.converge, &m.nedf, &m.nwv, &m.nsing, m.noeff.data(),
                                       m.equations.data(), rs.design.col.data(), rs.design.row_offset.data(),
                                       rs.rnd_flvl.data(), m.csparse_id.data(), nullptr, nullptr};
    for (int k = 0; k < 13; ++k) {
      EXPECT_EQ(res.int_len[k], want_int_len[k]) << "integer slot " << k;
      EXPECT_EQ(res.int_ptr[k], want_int_ptr[k]) << "integer slot " << k;
    }
    EXPECT_EQ(res.int_ptr[1][0], 1);  // converge
    // The expected values are 4,4 then 2,7 then 5,5. The 7 is the level count the driver wrote
    // into group 2.
    const std::vector<int32_t> flvl(res.int_ptr[9], res.int_ptr[9] + 6);
    EXPECT_EQ(flvl, (std::vector<int32_t>{4, 4, 2, 7, 5, 5}));

    // Twenty-three real slots. The three parameter slots have length 8 (parameters 3..10),
    // although the score pointer starts at score(1). Slots 16, 20 and 22 stay empty.
    const int32_t want_dbl_len[23] = {1, 1, 1, 1, 8, 8, 8, 7, 7, 6, 6, 2, 6, 55, 20, 14, 0, 70, 3, 3, 0, 2, 0};
    const double* want_dbl_ptr[23] = {&m.loglik,       &m.sigma2,          &m.deviance,       &m.det,
                                      &m.vparameters(3), &m.nextvp(3),       &m.score(1),       m.soln.data(),
                                      m.vsoln.data(),  m.resid.data(),     m.linear_prd.data(), m.yssqu.data(),
                                      m.hat.data(),    m.ai.data(),        m.appstvar.data(), m.aov.data(),
                                      nullptr,         m.trace.data(),     m.cfixed.data(),   rs.design.val.data(),
                                      nullptr,         m.csparse_val.data(), nullptr};
    for (int k = 0; k < 23; ++k) {
      EXPECT_EQ(res.dbl_len[k], want_dbl_len[k]) << "real slot " << k;
      EXPECT_EQ(res.dbl_ptr[k], want_dbl_ptr[k]) << "real slot " << k;
    }
    // The deviance is negated in the model record itself, and the slot points at that field.
    EXPECT_EQ(res.dbl_ptr[2][0], 5.5);
    EXPECT_EQ(m.deviance, 5.5);
    EXPECT_EQ(res.dbl_ptr[4][0], 2.5);   // vparameters(3)
    EXPECT_EQ(res.dbl_ptr[4][7], 9.5);   // vparameters(10)
    EXPECT_EQ(res.dbl_ptr[6][0], 100.0);  // score(1)
    EXPECT_EQ(res.dbl_ptr[6][7], 107.0);  // score(8)

    // Names 3..10 at the vector's width (7), type letters then constraint letters.
    EXPECT_STREQ(res.p_vpn, "g      h.var  units!Ra      bb     ccc    dddd   e      ");
    EXPECT_STREQ(res.p_con, "GRCPLUXYPPPUUUBS");
    EXPECT_EQ(std::strlen(res.p_con), 16u);
    // Every factor name is padded to 11 characters, the width of the longest name.
    EXPECT_STREQ(res.p_fac, "(Intercept)A          vm(g, Ginv)");
    EXPECT_EQ(res.n_fac, 3);
    EXPECT_EQ(res.nit, 4);

    // One prediction table with SEDs asked for: all its rows.
    const predictions::predict& p = m.prd(1);
    // SEDs were requested, so all three rows are handed over.
    EXPECT_EQ(res.n_pred_rows, 3);
    EXPECT_EQ(res.n_pred_cols, 3);
    EXPECT_EQ(res.prdvals, p.prdvals.data());
    EXPECT_EQ(res.prdlevs, p.prdlevs.data());
    EXPECT_EQ(res.l_prdlevs, p.l_prdlevs.data());
    EXPECT_EQ(res.avsed, p.avsed.data());
    // The model text did not request a variance matrix, and none was filled.
    EXPECT_EQ(res.vcov, nullptr);
    EXPECT_STREQ(res.heading, "Predicted values of y");
    EXPECT_EQ(res.ndpcount, 0);
    EXPECT_EQ(res.pvdpclass, nullptr);
    EXPECT_EQ(res.pvdpsize, nullptr);
    EXPECT_EQ(res.pvdpoints, nullptr);
    EXPECT_EQ(res.max_num_threads, 2);
    EXPECT_EQ(res.mkrfx, m.mkrfx.data());
  }
}

// ---- handle failures of the record entry points ------------------------------------------

TEST(Boundary, BadHandlesAreReportedAndNothingIsRead) {
  // Each case calls one entry point with a null handle or a handle of the wrong kind. It expects
  // exactly one fatal message, naming the handle kind and the routine. A null handle is reported
  // as type -888, and a wrong handle by the kind code it was allocated with.
  FitHandles h;
  const std::string t = "{}";
  const int32_t n = 2;
  struct Case {
    const char* what;
    void (*call)(c_error_handler_type*, FitHandles&, const std::string&, int32_t);
    const char* want;
    const char* routine;
  };
  // In the "formula, bad mbf only" case, both handles are null but the message names HND_MBF. This
  // shows that the mbf handle is checked before the formula handle.
  const Case cases[] = {
      {"options", [](c_error_handler_type* e, FitHandles&, const std::string& s, int32_t l) { c_fresh_options(e, nullptr, s.data(), l); },
       "invalid handle for HND_OPT, type = -888", "C_FRESH_OPTIONS"},
      {"data", [](c_error_handler_type* e, FitHandles&, const std::string& s, int32_t l) { c_fresh_data(e, nullptr, s.data(), l, nullptr, nullptr, nullptr); },
       "invalid handle for HND_RDATA, type = -888", "C_FRESH_DATA"},
      {"mbf", [](c_error_handler_type* e, FitHandles& x, const std::string& s, int32_t l) { c_fresh_mbf(e, x.data, s.data(), l, 0, nullptr); },
       "invalid handle for HND_MBF, type = 3", "C_FRESH_MBF"},
      {"formula", [](c_error_handler_type* e, FitHandles& x, const std::string& s, int32_t l) { c_fresh_formula(e, x.data, s.data(), l, 0, nullptr, x.mbf); },
       "invalid handle for HND_FORM, type = 3", "C_FRESH_FORMULA"},
      {"formula, bad mbf only", [](c_error_handler_type* e, FitHandles&, const std::string& s, int32_t l) { c_fresh_formula(e, nullptr, s.data(), l, 0, nullptr, nullptr); },
       "invalid handle for HND_MBF, type = -888", "C_FRESH_FORMULA"},
      {"residual", [](c_error_handler_type* e, FitHandles& x, const std::string& s, int32_t l) { c_fresh_residual(e, x.model, s.data(), l); },
       "invalid handle for HND_RESID, type = 4", "C_FRESH_RESIDUAL"},
      {"model", [](c_error_handler_type* e, FitHandles&, const std::string& s, int32_t l) { c_fresh_model(e, nullptr, s.data(), l); },
       "invalid handle for HND_FIT, type = -888", "C_FRESH_MODEL"},
      {"print options", [](c_error_handler_type* e, FitHandles&, const std::string&, int32_t) { c_print_options(e, nullptr); },
       "invalid handle for HND_OPT, type = -888", "C_PRINT_OPTIONS"},
      {"print data", [](c_error_handler_type* e, FitHandles& x, const std::string&, int32_t) { c_print_data(e, x.opt); },
       "invalid handle for HND_RDATA, type = 2", "C_PRINT_DATA"},
      {"print formula", [](c_error_handler_type* e, FitHandles&, const std::string&, int32_t) { c_print_formula(e, nullptr); },
       "invalid handle for HND_FORM, type = -888", "C_PRINT_FORMULA"},
      {"print residual", [](c_error_handler_type* e, FitHandles&, const std::string&, int32_t) { c_print_residual(e, nullptr); },
       "invalid handle for HND_RESID, type = -888", "C_PRINT_RESIDUAL"},
      {"print model", [](c_error_handler_type* e, FitHandles& x, const std::string&, int32_t) { c_print_model(e, x.rs); },
       "invalid handle for HND_MOD, type = 7", "C_PRINT_MODEL"},
  };
  // Every reader echoes its text with all bits set: a bad handle must stop before the reader.
  const int32_t saved_mask = f_external_interface::json_debug_what;
  // All six low bits are set so that any reader that runs echoes its text. Empty output therefore
  // proves each failing call stopped before reading. The old mask is restored at the end.
  f_external_interface::json_debug_what = 63;
  for (const auto& c : cases) {
    lumexa::DiagnosticCapture capture;
    c_error_handler_type err{};
    c.call(&err, h, t, n);
    EXPECT_EQ(err.count, 1) << c.what << "\n" << dump(err);
    EXPECT_EQ(err.error_flag, 1) << c.what;
    EXPECT_EQ(err.msg_type[0], 999) << c.what;
    EXPECT_EQ(text_of(err, 1), c.want) << c.what;
    EXPECT_EQ(routine_of(err, 1), c.routine) << c.what;
    EXPECT_EQ(capture.text(), "") << c.what;
  }
  {
    lumexa::DiagnosticCapture capture;
    c_error_handler_type err{};
    // With a valid handle, the same mask does produce the echo. This shows the empty captures
    // above are meaningful.
    c_fresh_options(&err, h.opt, t.data(), n);
    EXPECT_EQ(err.error_flag, 0);
    EXPECT_NE(capture.text().find("From FRESH_OPTIONS"), std::string::npos);
  }
  f_external_interface::json_debug_what = saved_mask;
}

TEST(Boundary, ReadersAcceptANullOrEmptyText) {
  FitHandles h;
  // A null text is accepted with length 0, with a negative length, and even with a positive
  // length.
  for (int32_t length : {0, -1, 5}) {
    c_error_handler_type err{};
    c_fresh_options(&err, h.opt, nullptr, length);
    EXPECT_EQ(err.error_flag, 0);
    c_fresh_model(&err, h.model, nullptr, length);
    EXPECT_EQ(err.error_flag, 0);
  }
  // A text is read by its length, not up to a NUL.
  const char text[] = "{\"maxit\":7}garbage";
  c_error_handler_type err{};
  // Eleven characters cover {"maxit":7} exactly, so the trailing "garbage" is never read.
  c_fresh_options(&err, h.opt, text, 11);
  EXPECT_EQ(err.error_flag, 0);
  EXPECT_EQ(record_behind<options::control>(h.opt)->maxit, 7);
}

// ---- the caller's arrays -------------------------------------------------------------------

TEST(Boundary, DataArraysAreReferencedOnlyWhenTheTextAsksForThem) {
  // Requests no design points and no extra data.
  const std::string no_points = R"J({"nrow":6,"ncol":3,"v_names":["y","A","g"],"mvi":-9.0,"points":{"npts":0},"l_extra_dta":0})J";
  struct Case {
    const char* what;
    const std::string* text;
    const double* values;
    const double* points;
    const double* extra;
    bool want_points;
    bool want_extra;
  };
  // A caller's array is kept only when the text asks for it and the pointer is not null. Otherwise
  // the record holds a null, empty array.
  const Case cases[] = {
      {"everything", &kDataText, kDataValues, kDesignPoints, kExtraData, true, true},
      {"no design-point pointer", &kDataText, kDataValues, nullptr, kExtraData, false, true},
      {"no extra pointer", &kDataText, kDataValues, kDesignPoints, nullptr, true, false},
      {"npts 0 and l_extra_dta 0", &no_points, kDataValues, kDesignPoints, kExtraData, false, false},
  };
  for (const auto& c : cases) {
    FitHandles h;
    c_error_handler_type err{};
    c_fresh_data(&err, h.data, c.text->data(), static_cast<int32_t>(c.text->size()), c.values, c.points, c.extra);
    ASSERT_EQ(err.error_flag, 0) << c.what;
    const auto& d = *record_behind<class_data::data>(h.data);
    EXPECT_EQ(d.p_values.data(), c.want_points ? kDesignPoints : nullptr) << c.what;
    EXPECT_EQ(d.p_values.size(), c.want_points ? 3 : 0) << c.what;
    EXPECT_EQ(d.extra_dta.data(), c.want_extra ? kExtraData : nullptr) << c.what;
    EXPECT_EQ(d.extra_dta.size(), c.want_extra ? 2 : 0) << c.what;
  }
}

TEST(Boundary, DataWithoutValuesSummarisesEveryColumnAsMissing) {
  FitHandles h;
  c_error_handler_type err{};
  // The first call binds the values, and the second, with a null values pointer, replaces them. A
  // record can therefore be read again with the same handle.
  c_fresh_data(&err, h.data, kDataText.data(), static_cast<int32_t>(kDataText.size()), kDataValues, nullptr, nullptr);
  c_fresh_data(&err, h.data, kDataText.data(), static_cast<int32_t>(kDataText.size()), nullptr, nullptr, nullptr);
  ASSERT_EQ(err.error_flag, 0) << dump(err);
  const auto& d = *record_behind<class_data::data>(h.data);
  EXPECT_EQ(d.dta.data(), nullptr);
  for (int j = 1; j <= 3; ++j) {
    // With no values, the smallest, mean and largest of every column are the missing-value code
    // -9, and the count is 0.
    EXPECT_EQ(d.summary(1, j), -9.0);
    EXPECT_EQ(d.summary(2, j), -9.0);
    EXPECT_EQ(d.summary(3, j), -9.0);
    EXPECT_EQ(d.summary(4, j), 0.0);
  }
}

TEST(Boundary, MatrixPointersAreBoundedByWhatTheCallerPassed) {
  const double* all[] = {kGinv, kMarkers, kKel};
  const double* second_null[] = {kGinv, nullptr, kKel};
  struct Case {
    const char* what;
    std::string text;
    int32_t n;
    const double* const* pointers;
    const char* want;  // null: accepted
  };
  // The supplied count bounds the pointers. The first index past it is reported together with the
  // count supplied, and a negative count, like no array, counts as 0 supplied. A null pointer
  // fails only when the matrix it stands for has elements, so dims [0,2] accept it.
  const Case cases[] = {
      {"one pointer short", random_text(), 2, all, "Matrix pointer 3 was not supplied; pointers supplied: 2"},
      {"no pointer array", random_text(), 3, nullptr, "Matrix pointer 1 was not supplied; pointers supplied: 0"},
      {"negative count", random_text(), -4, all, "Matrix pointer 1 was not supplied; pointers supplied: 0"},
      {"null marker matrix", random_text(), 3, second_null, "Matrix pointer 2 is null"},
      {"null pointer for an empty marker matrix", random_text("[0,2]"), 3, second_null, nullptr},
      {"more pointers than needed", random_text(), 3, all, nullptr},
  };
  for (const auto& c : cases) {
    FitHandles h;
    c_error_handler_type err{};
    c_fresh_formula(&err, h.random, c.text.data(), static_cast<int32_t>(c.text.size()), c.n, c.pointers, h.mbf);
    if (c.want == nullptr) {
      EXPECT_EQ(err.error_flag, 0) << c.what << "\n" << dump(err);
      continue;
    }
    EXPECT_EQ(err.error_flag, 1) << c.what;
    ASSERT_EQ(err.count, 1) << c.what << "\n" << dump(err);
    EXPECT_EQ(err.msg_type[0], 999) << c.what;
    EXPECT_EQ(text_of(err, 1), c.want) << c.what;
    EXPECT_EQ(routine_of(err, 1), "C_FRESH_FORMULA") << c.what;
  }

  // The mbf tables likewise.
  FitHandles h;
  c_error_handler_type err{};
  // The entry point clears the error record it is given on each call. That is why err can be
  // reused here and the first message always belongs to the latest call.
  c_fresh_mbf(&err, h.mbf, kMbfText.data(), static_cast<int32_t>(kMbfText.size()), 0, nullptr);
  EXPECT_EQ(err.error_flag, 1);
  EXPECT_EQ(text_of(err, 1), "Table pointer 1 was not supplied; pointers supplied: 0");
  EXPECT_EQ(routine_of(err, 1), "C_FRESH_MBF");
  const double* null_table[] = {nullptr};
  c_fresh_mbf(&err, h.mbf, kMbfText.data(), static_cast<int32_t>(kMbfText.size()), 1, null_table);
  EXPECT_EQ(text_of(err, 1), "Table pointer 1 is null");
  // The placeholder record of a fit without tables needs no pointer.
  const std::string none = R"J({"mbf":{"nrow":0,"ncol":0,"key":"-1","own_dc":"-1"}})J";
  c_fresh_mbf(&err, h.mbf, none.data(), static_cast<int32_t>(none.size()), 0, nullptr);
  EXPECT_EQ(err.error_flag, 0) << dump(err);
}

TEST(Boundary, ResidualMatricesFollowTheKnownDimensions) {
  // A residual of two sections: the first's dimension a known matrix, the second's an identity.
  const std::string vm_dim =
      R"J("units":{"basename":"units","flev":2,"dlev":2,"dcol":4,"dvm":{"fun":"vm","call":"vm(units, K)","nparam":0,)J"
      R"J("order":2,"names":[],"type":[],"boundary":[],"vparam":[],"k":0,"ginverse":{"dims":[2,2],"source":"K",)J"
      R"J("term":"units","singg":"","inverse":0,"sparse":0,"kelmoro":0,"logdet":0.0,"gg":[0,0]}}})J";
  const std::string id_dim =
      R"J("units":{"basename":"units","flev":2,"dlev":2,"dcol":4,"dvm":{"fun":"id","call":"units","nparam":0,)J"
      R"J("order":2,"names":[],"type":[],"boundary":[],"vparam":[],"k":0}})J";
  auto section = [](const std::string& name, const std::string& dim) {
    return "\"" + name + R"J(":{"s_size":2,"rvm":{"fun":"idv","call":"","nparam":1,"order":2,"names":["r"],)J" +
           R"J("type":["V"],"boundary":["P"],"vparam":[1.0],"k":0},)J" + dim + "}";
  };
  // Two sections named s1 and s2, so only one matrix pointer is wanted.
  const std::string text = "{\"cf\":\"\",\"nested\":0," + section("s1", vm_dim) + "," + section("s2", id_dim) + "}";
  const double K[] = {2, 1, 1, 2};
  const double* one[] = {K};
  const double* null_one[] = {nullptr};
  struct Case {
    const char* what;
    int32_t n;
    const double* const* pointers;
    const char* want;  // null: accepted
  };
  const Case cases[] = {
      {"the matrix given", 1, one, nullptr},
      {"no pointer", 0, nullptr, "Matrix pointer 1 was not supplied; pointers supplied: 0"},
      {"a null pointer", 1, null_one, "Matrix pointer 1 is null"},
  };
  for (const auto& c : cases) {
    FitHandles h;
    c_error_handler_type err{};
    c_fresh_residual(&err, h.resid, text.data(), static_cast<int32_t>(text.size()));
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    // Matrices are attached after the residual text is read and in a separate call. The reader
    // alone accepts the text without any pointers.
    c_residual_matrices(&err, h.resid, c.n, c.pointers);
    if (c.want == nullptr) {
      EXPECT_EQ(err.error_flag, 0) << c.what << "\n" << dump(err);
      const auto& r = *record_behind<class_residual::residual>(h.resid);
      // The matrix is bound in place. The identity dimension keeps a null matrix.
      EXPECT_EQ(r.section(1).dimension(1).dvm.ginverse.giv.data(), K) << c.what;
      EXPECT_EQ(r.section(1).dimension(1).dvm.ginverse.giv.rows(), 2) << c.what;
      EXPECT_EQ(r.section(2).dimension(1).dvm.ginverse.giv.data(), nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(err.error_flag, 1) << c.what;
    ASSERT_EQ(err.count, 1) << c.what << "\n" << dump(err);
    EXPECT_EQ(text_of(err, 1), c.want) << c.what;
    EXPECT_EQ(routine_of(err, 1), "C_RESIDUAL_MATRICES") << c.what;
  }
  // A handle of another kind.
  FitHandles h;
  c_error_handler_type err{};
  // The model handle, of kind 4, is refused.
  c_residual_matrices(&err, h.model, 1, one);
  EXPECT_EQ(text_of(err, 1), "invalid handle for HND_RESID, type = 4");
}

// ---- the fit entry point -------------------------------------------------------------------

// The least a fit leaves: one parameter and a term table within the solutions.
void small_fit(error_handler_type::error_handler&, reml_struct::reml_s& rs) {
  // One variance parameter starting at entry 1, two solutions, and one term row spanning 1..2 with
  // type 1. This is enough to pass the range check.
  class_model::model& m = *rs.mres;
  m.nfrstg = 1;
  fill_vector(m.vparameters, 1, 1.0);
  fill_matrix(m.soln, 2, 1, 0.0);
  m.equations.allocate(1, 5);
  m.equations(1, 1) = 1;
  m.equations(1, 2) = 2;
  m.equations(1, 3) = 1;
}

// Counts driver calls so a test can prove that the fit never started.
int g_fits = 0;
void counting_fit(error_handler_type::error_handler& e, reml_struct::reml_s& rs) {
  ++g_fits;
  small_fit(e, rs);
}

TEST(FitEntryPoint, BadHandleStopsBeforeTheFitAndLeavesTheBlock) {
  DriverScope driver(counting_fit);
  FitHandles h;
  RESULTS res;
  // The pattern is copied before the call, so a byte-for-byte compare proves that nothing in the
  // results was written.
  std::memset(&res, 0x5A, sizeof res);
  RESULTS before;
  std::memcpy(&before, &res, sizeof res);
  g_fits = 0;
  c_error_handler_type err{};
  // A null fixed-formula handle is passed.
  c_fit_model(&err, h.rs, h.data, h.mbf, nullptr, h.random, h.sparse, h.resid, h.opt, h.model, &res);
  EXPECT_EQ(g_fits, 0);
  ASSERT_EQ(err.count, 1);
  EXPECT_EQ(err.error_flag, 1);
  EXPECT_EQ(text_of(err, 1), "invalid handle for HND_FIXED, type = -888");
  EXPECT_EQ(routine_of(err, 1), "C_FIT_MODEL");
  EXPECT_EQ(std::memcmp(&res, &before, sizeof res), 0);
  // Bound before the failure: data and mbf.
  const auto& rs = *record_behind<reml_struct::reml_s>(h.rs);
  EXPECT_NE(rs.data, nullptr);
  EXPECT_NE(rs.mbf, nullptr);
  EXPECT_EQ(rs.fixed, nullptr);

  // The model handle is passed where the fit structure belongs, and is refused as kind 4.
  c_fit_model(&err, h.model, h.data, h.mbf, h.fixed, h.random, h.sparse, h.resid, h.opt, h.model, &res);
  EXPECT_EQ(text_of(err, 1), "invalid handle for HND_RS, type = 4");
  // The fit-structure handle is passed as the model, and is refused as kind 7.
  c_fit_model(&err, h.rs, h.data, h.mbf, h.fixed, h.random, h.sparse, h.resid, h.opt, h.rs, &res);
  EXPECT_EQ(text_of(err, 1), "invalid handle for HND_MRES, type = 7");
  // With no results block, the call fails and the driver is still not run.
  c_fit_model(&err, h.rs, h.data, h.mbf, h.fixed, h.random, h.sparse, h.resid, h.opt, h.model, nullptr);
  EXPECT_EQ(err.error_flag, 1);
  EXPECT_EQ(g_fits, 0);
}

TEST(FitEntryPoint, EquationRangeOutsideTheSolutions) {
  // The rows are checked against the 15 solutions. The first row passes. The third, 4..20, is the
  // first failure reported, with its range and the solution length as follow-up messages.
  DriverScope driver([](error_handler_type::error_handler&, reml_struct::reml_s& rs) {
    class_model::model& m = *rs.mres;
    fill_matrix(m.soln, 15, 1, 0.0);
    m.equations.allocate(4, 5);
    // The second row is never checked; the fourth fails too but only the first failure is told.
    const int32_t rows[4][3] = {{1, 2, 1}, {0, 99, -1}, {4, 20, 1}, {0, 1, 2}};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j) m.equations(i + 1, j + 1) = rows[i][j];
  });
  FitHandles h;
  RESULTS res;
  std::memset(&res, 0x5A, sizeof res);
  RESULTS before;
  std::memcpy(&before, &res, sizeof res);
  c_error_handler_type err{};
  h.fit(err, res);
  ASSERT_EQ(err.count, 3) << dump(err);
  EXPECT_EQ(err.error_flag, 1);
  // One fatal message (type 999) is followed by two detail messages (type 9999), all from the
  // sanity check. The results block stays untouched.
  const char* want[] = {"Unexpected reference in RS%MRES%EQUATIONS(3,:)", "Range: 4 to 20", "Solution length: 15"};
  const int32_t want_type[] = {999, 9999, 9999};
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(text_of(err, k), want[k - 1]);
    EXPECT_EQ(err.msg_type[k - 1], want_type[k - 1]);
    EXPECT_EQ(routine_of(err, k), "C_API:RS_SANITY_CHECKS");
  }
  EXPECT_EQ(std::memcmp(&res, &before, sizeof res), 0);
}

TEST(FitEntryPoint, RangeCheckOfOneRow) {
  struct Case {
    int32_t first, last, type;
    bool ok;
  };
  // The cases show that a row passes when first ≥ 1 and last ≤ 15. A row with type -1 passes even
  // from 0 to 99, and a row whose first is after its last passes too.
  const Case cases[] = {{1, 15, 1, true},  {0, 3, 1, false},  {-2, 3, 2, false},
                        {2, 16, 3, false}, {0, 99, -1, true}, {16, 15, 1, true}};
  for (const auto& c : cases) {
    // The driver must convert to a plain function pointer, so the lambda cannot capture. The case
    // reaches it through this static instead.
    static Case current;
    current = c;
    DriverScope driver([](error_handler_type::error_handler&, reml_struct::reml_s& rs) {
      class_model::model& m = *rs.mres;
      fill_matrix(m.soln, 15, 1, 0.0);
      m.equations.allocate(1, 5);
      m.equations(1, 1) = current.first;
      m.equations(1, 2) = current.last;
      m.equations(1, 3) = current.type;
    });
    FitHandles h;
    RESULTS res{};
    c_error_handler_type err{};
    h.fit(err, res);
    EXPECT_EQ(err.error_flag, c.ok ? 0 : 1) << c.first << " " << c.last << " " << c.type;
  }
}

TEST(FitEntryPoint, FailedFitLeavesTheBlockAndReportsTheDriversMessages) {
  FitHandles h;
  RESULTS res;
  std::memset(&res, 0x5A, sizeof res);
  RESULTS before;
  std::memcpy(&before, &res, sizeof res);
  {
    // A driver that stops with a fatal message.
    DriverScope driver([](error_handler_type::error_handler& e, reml_struct::reml_s&) {
      // A type-999 message from the driver is enough to fail the fit.
      add(e, error_handler_type::Msg("Model must have at least one fixed term").type(999).routine("VAROKA"));
    });
    c_error_handler_type err{};
    h.fit(err, res);
    EXPECT_EQ(err.error_flag, 1);
    ASSERT_EQ(err.count, 1);
    EXPECT_EQ(text_of(err, 1), "Model must have at least one fixed term");
  }
  {
    // The entry point catches an allocation failure and turns it into a message of its own. The
    // message has code -999 and is credited to C_FIT_MODEL, which is also recorded as the first
    // fatal routine.
    DriverScope driver([](error_handler_type::error_handler&, reml_struct::reml_s&) { throw std::bad_alloc(); });
    c_error_handler_type err{};
    h.fit(err, res);
    EXPECT_EQ(err.error_flag, 1);
    ASSERT_EQ(err.count, 1);
    EXPECT_EQ(text_of(err, 1), "Memory allocation failure");
    EXPECT_EQ(err.msg_code[0], -999);
    EXPECT_EQ(routine_of(err, 1), "C_FIT_MODEL");
    EXPECT_STREQ(err.first_fatal_routine, "C_FIT_MODEL");
  }
  {
    // A driver message that is not fatal comes back with the results.
    DriverScope driver([](error_handler_type::error_handler& e, reml_struct::reml_s& rs) {
      small_fit(e, rs);
      // A non-fatal message is passed back alongside the results, and the error flag stays clear.
      add(e, error_handler_type::Msg("Converged after 1 iteration").type(1).routine("VAROKA"));
    });
    c_error_handler_type err{};
    RESULTS ok{};
    h.fit(err, ok);
    EXPECT_EQ(err.error_flag, 0);
    ASSERT_EQ(err.count, 1);
    EXPECT_EQ(text_of(err, 1), "Converged after 1 iteration");
    // small_fit has one parameter from entry 1, so the slot has length 1.
    EXPECT_EQ(ok.dbl_len[4], 1);
  }
  // Neither failed fit wrote to res.
  EXPECT_EQ(std::memcmp(&res, &before, sizeof res), 0);
}

TEST(FitEntryPoint, PredictionRowsFollowTheVcovAndSedRequests) {
  struct Case {
    int32_t n_prd;
    bool vcov, sed;
    int32_t want_rows;
  };
  // A table hands over all 12 rows when a variance matrix or SEDs are requested, and 11 rows
  // otherwise. With no tables, no rows are handed over.
  const Case cases[] = {{1, false, false, 11}, {1, true, false, 12}, {1, false, true, 12}, {1, true, true, 12},
                        {0, true, true, 0}};
  for (const auto& c : cases) {
    static Case current;
    current = c;
    DriverScope driver([](error_handler_type::error_handler& e, reml_struct::reml_s& rs) {
      small_fit(e, rs);
      class_model::model& m = *rs.mres;
      m.n_prd = current.n_prd;
      m.prd.allocate(1, 1);
      predictions::allocate_predict_type(m.prd(1));
      predictions::predict& p = m.prd(1);
      p.npvals = 12;
      p.npcols = 5;
      p.vcov_flag = current.vcov;
      p.sed_flag = current.sed;
      fill_matrix(p.prdvals, 12, 5, 0.0);
      fill_vector(p.vcov, 78, 0.0);
      p.ndpcount = 2;
      fill_vector(p.pvdpclass, 2, 1);
      fill_vector(p.pvdpsize, 2, 1);
      fill_vector(p.pvdpoints, 2, 0.5);
    });
    FitHandles h;
    RESULTS res{};
    // Seeded with -1 to show the column count is not written when there is no table.
    res.n_pred_cols = -1;
    c_error_handler_type err{};
    h.fit(err, res);
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    const predictions::predict& p = h.mres().prd(1);
    EXPECT_EQ(res.n_pred_rows, c.want_rows);
    if (c.n_prd == 0) {
      EXPECT_EQ(res.n_pred_cols, -1);  // not written without a table
      EXPECT_EQ(res.prdvals, nullptr);
      EXPECT_EQ(res.vcov, nullptr);
      EXPECT_EQ(res.heading, nullptr);
      EXPECT_EQ(res.ndpcount, 0);
      EXPECT_EQ(res.pvdpclass, nullptr);
    } else {
      EXPECT_EQ(res.n_pred_cols, 5);
      EXPECT_EQ(res.prdvals, p.prdvals.data());
      // The variance pointer is handed over whenever a table exists, whether or not it was
      // requested.
      EXPECT_EQ(res.vcov, p.vcov.data());
      // An empty heading is handed over as a null pointer rather than an empty string.
      EXPECT_EQ(res.heading, nullptr);  // empty heading
      EXPECT_EQ(res.ndpcount, 2);
      EXPECT_EQ(res.pvdpclass, p.pvdpclass.data());
      EXPECT_EQ(res.pvdpsize, p.pvdpsize.data());
      EXPECT_EQ(res.pvdpoints, p.pvdpoints.data());
    }
  }
}

TEST(FitEntryPoint, WorkingVariablesAndEmptyResults) {
  FitHandles h;
  {
    DriverScope driver(small_fit);
    RESULTS res;
    // The 0x5A pattern shows that every empty slot is written as null with length 0, rather than
    // left alone.
    std::memset(&res, 0x5A, sizeof res);
    c_error_handler_type err{};
    h.fit(err, res);
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    for (int k : {11, 12}) {
      EXPECT_EQ(res.int_ptr[k], nullptr);
      EXPECT_EQ(res.int_len[k], 0);
    }
    for (int k : {6, 13, 16, 20, 22}) {
      EXPECT_EQ(res.dbl_ptr[k], nullptr) << k;
      EXPECT_EQ(res.dbl_len[k], 0) << k;
    }
    // With no random groups, there are no level counts.
    EXPECT_EQ(res.int_ptr[9], nullptr);  // no random groups
    EXPECT_EQ(res.p_vpn, nullptr);
    EXPECT_EQ(res.p_con, nullptr);
    EXPECT_EQ(res.p_fac, nullptr);
    EXPECT_EQ(res.mkrfx, nullptr);
    EXPECT_EQ(res.n_pred_rows, 0);
  }
  {
    DriverScope driver([](error_handler_type::error_handler& e, reml_struct::reml_s& rs) {
      small_fit(e, rs);
      // Working-variable columns and rows go to integer slots 11 and 12. An allocated but empty
      // value vector gives real slot 22 a length of 0.
      fill_vector(rs.wrkv_col, 4, 1);
      fill_vector(rs.wrkv_row, 4, 1);
      rs.wrkv_val.allocate(1, 0);  // requested, but none formed
    });
    RESULTS res{};
    c_error_handler_type err{};
    h.fit(err, res);
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    const auto& rs = *record_behind<reml_struct::reml_s>(h.rs);
    EXPECT_EQ(res.int_ptr[11], rs.wrkv_col.data());
    EXPECT_EQ(res.int_len[11], 4);
    EXPECT_EQ(res.int_ptr[12], rs.wrkv_row.data());
    EXPECT_EQ(res.dbl_len[22], 0);
  }
}

TEST(FitEntryPoint, ParameterOffsetsAreClampedToTheVectors) {
  // nfrstg outside 1..size, and names and letters shorter than the parameters.
  struct Case {
    int32_t nfrstg;
    int n_names;
    int32_t want_n;
    const char* want_vpn;
    const char* want_con;
    int32_t want_score;
  };
  // The start is clamped up to 1, and a start past the end hands over nothing. Names are padded to
  // the longest name, "a " of width 2. A name that is missing becomes blanks. The score slot has
  // the same length as the parameter slots but always starts at score(1).
  const Case cases[] = {
      {3, 4, 2, "c d ", "cdCD", 2},         // names 3..4, letters 3..4
      {4, 3, 1, "  ", "dD", 1},            // name 4 missing: blank
      {0, 4, 4, "a b c d ", "abcdABCD", 4},  // start at entry 1
      {6, 4, 0, "", "", 0},                // past the end: nothing
  };
  for (const auto& c : cases) {
    static Case current;
    current = c;
    DriverScope driver([](error_handler_type::error_handler& e, reml_struct::reml_s& rs) {
      small_fit(e, rs);
      class_model::model& m = *rs.mres;
      m.nfrstg = current.nfrstg;
      fill_vector(m.vparameters, 4, 1.0);
      fill_vector(m.nextvp, 4, 1.0);
      fill_vector(m.score, 4, 1.0);
      const std::vector<std::string> names = {"a ", "b", "c", "d"};
      fill_texts(m.vp_names, std::vector<std::string>(names.begin(), names.begin() + current.n_names));
      fill_texts(m.tgamma, {"a", "b", "c", "d"});
      fill_texts(m.gmcstr, {"A", "B", "C", "D"});
    });
    FitHandles h;
    RESULTS res{};
    c_error_handler_type err{};
    h.fit(err, res);
    ASSERT_EQ(err.error_flag, 0) << dump(err);
    const class_model::model& m = h.mres();
    EXPECT_EQ(res.dbl_len[4], c.want_n) << c.nfrstg;
    EXPECT_EQ(res.dbl_len[5], c.want_n) << c.nfrstg;
    EXPECT_EQ(res.dbl_len[6], c.want_score) << c.nfrstg;
    // The parameter pointer starts at the clamped entry, so a start of 0 points at vparameters(1).
    const double* want_vp = c.want_n > 0 ? &m.vparameters(std::max(c.nfrstg, 1)) : nullptr;
    EXPECT_EQ(res.dbl_ptr[4], want_vp) << c.nfrstg;
    EXPECT_EQ(res.dbl_ptr[6], c.want_score > 0 ? &m.score(1) : nullptr) << c.nfrstg;
    EXPECT_STREQ(res.p_vpn, c.want_vpn) << c.nfrstg;
    EXPECT_STREQ(res.p_con, c.want_con) << c.nfrstg;
  }
}

// ---- console and version -------------------------------------------------------------------

TEST(Console, EngineTextsReachTheConsoleTrimmedAndUnformatted) {
  test_doubles::console().clear();
  // Console text loses its trailing blanks and gains a newline. The "%s" arrives literally, so the
  // text is not used as a format.
  c_interface::fr_print("100% of %s done   ");
  c_interface::fr_print("");
  EXPECT_EQ(test_doubles::console(), "100% of %s done\n\n");

  std::vector<char> bytes;
  // Trailing blanks are dropped and leading ones kept. With both flags false, nothing is appended,
  // while the defaults add a newline and a NUL.
  c_interface::convert_fstring_to_cstring(bytes, "ab  ", false, false);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ab");
  c_interface::convert_fstring_to_cstring(bytes, " ab ");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(" ab\n\0", 5));

  lumexa::FText t(30);
  // The version text is padded with blanks to the full 30-character width.
  get_version_string(t);
  EXPECT_EQ(t.len(), 30u);
  EXPECT_EQ(t.str(), "Varoka Version 4.2            ");
  lumexa::FText shorter(6);
  // In a 6-character text the version is cut short to its first six characters.
  get_version_string(shorter);
  EXPECT_EQ(shorter.str(), "Varoka");
}

}  // namespace
