// The fit bundle: it refers to the records of a fit without owning them.
#include <gtest/gtest.h>

#include <string>

#include "engine/model/messages/error_handler.h"
#include "engine/api/read_formula.h"
#include "engine/api/read_model.h"
#include "engine/api/read_residual.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/fit_bundle.h"

namespace {

using reml_struct::reml_s;

// A freshly allocated bundle reports no errors and prints every record reference as Not
// Associated. p_vpn already counts as allocated yet prints None, while the three wrkv arrays print
// Not allocated, so the printer tells an empty array from an unallocated one.
TEST(FitBundle, NewBundlePrintsEveryReferenceAsNotAssociated) {
  error_handler_type::error_handler err;
  reml_s* r = nullptr;
  reml_struct::allocate_reml_s_type(err, r);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(err.count, 0);
  EXPECT_EQ(r->max_num_threads, 0);
  EXPECT_FALSE(r->wrkv_col.allocated());
  EXPECT_TRUE(r->p_vpn.allocated());
  lumexa::DiagnosticCapture cap;
  reml_struct::reml_s_print(*r);
  EXPECT_EQ(cap.text(),
            "   REML\n"
            "   FIXED           : Not Associated\n"
            "   RANDOM          : Not Associated\n"
            "   SPARSE          : Not Associated\n"
            "   RESIDUAL        : Not Associated\n"
            "   MRES            : Not Associated\n"
            "      DESIGN MTX ...\n"
            "      VAL             : None\n"
            "      COL             : None\n"
            "      ROW_OFFSET      : None\n"
            "      ... DESIGN MTX\n"
            "   RND_FLVL        : None\n"
            "   P_VPN           : None\n"
            "   P_CON           : None\n"
            "   P_FAC           : None\n"
            "   WRKV_COL        : Not allocated\n"
            "   WRKV_ROW        : Not allocated\n"
            "   WRKV_VAL        : Not allocated\n");
  // Deallocation releases what the bundle holds; the bundle object itself came through a pointer
  // from allocate_reml_s_type and still has to be deleted.
  reml_struct::deallocate_reml_s_type(*r);
  delete r;
}

// The records of one fit, each behind its own lifetime as behind its handle.
struct BoundRecords {
  // Collects errors from the allocate calls and from fresh_residual; the test that prints these
  // records checks it is empty before using them.
  error_handler_type::error_handler err;
  class_data::data* data = nullptr;
  class_mbf::mbf_s* mbf = nullptr;
  class_formula::formula* fixed = nullptr;
  class_residual::residual* residual = nullptr;
  options::control* control = nullptr;
  class_model::model* model = nullptr;

  // Every record is allocated before the formula, residual and model are filled from JSON. This
  // gives one formula group whose factor has three levels, a residual section of size 12 and a
  // model term x.
  BoundRecords() {
    class_data::allocate_data_type(err, data);
    class_mbf::allocate_mbf_s_type(err, mbf);
    class_formula::allocate_formula_type(err, fixed);
    class_residual::allocate_residual_type(err, residual);
    options::allocate_control_type(err, control);
    class_model::allocate_model_type(err, model);
    const std::string f = R"j({"ycol":[1],"Site":{"n_svm":0,"Site":{"nfac":1,"tlev":3,"Site":{"constructor":"id",)j"
                          R"j("flev":3}}}})j";
    fresh_formula(*fixed, f.data(), *mbf, static_cast<int32_t>(f.size()));
    const std::string r = R"j({"cf":"","units":{"s_size":12,"rvm":{"fun":"idv"}}})j";
    fresh_residual(err, *residual, r.data(), static_cast<int32_t>(r.size()));
    const std::string m = R"j({"lterm":{"x":2}})j";
    fresh_model(*model, m.data(), static_cast<int32_t>(m.size()));
  }
  // Each record is released by its own deallocate function and then deleted, in the order of
  // allocation; the bundles that refer to them never free them.
  ~BoundRecords() {
    // data and control are deallocated through the pointer itself rather than the record, so the
    // address is copied first for the delete.
    class_data::data* d = data;
    class_data::deallocate_data_type(data);
    delete d;
    class_mbf::deallocate_mbf_s_type(*mbf);
    delete mbf;
    class_formula::deallocate_formula_type(*fixed);
    delete fixed;
    class_residual::deallocate_residual_type(*residual);
    delete residual;
    options::control* c = control;
    options::deallocate_control_type(control);
    delete c;
    class_model::deallocate_model_type(*model);
    delete model;
  }
  // Points the bundle at the records without handing them over: random shares the fixed formula,
  // and sparse stays null so it prints as Not Associated.
  void bind(reml_s& r) const {
    r.data = data;
    r.mbf = mbf;
    r.fixed = fixed;
    r.random = fixed;
    r.sparse = nullptr;
    r.residual = residual;
    r.control = control;
    r.mres = model;
  }
};

TEST(FitBundle, PrintsBoundRecordsUnderTheirNames) {
  BoundRecords records;
  ASSERT_EQ(records.err.count, 0);
  error_handler_type::error_handler err;
  reml_s* r = nullptr;
  reml_struct::allocate_reml_s_type(err, r);
  records.bind(*r);
  lumexa::DiagnosticCapture cap;
  reml_struct::reml_s_print(*r);
  const std::string out = cap.text();
  // A bound reference prints as a block opened by its name and three dots instead of the Not
  // Associated line, and the design matrix block follows right after MRES closes.
  EXPECT_NE(out.find("   FIXED ...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("   RANDOM ...\n"), std::string::npos);
  EXPECT_NE(out.find("   SPARSE          : Not Associated\n"), std::string::npos);
  EXPECT_NE(out.find("   RESIDUAL ...\n"), std::string::npos);
  EXPECT_NE(out.find("   MRES ...\n"), std::string::npos);
  EXPECT_NE(out.find("   ... MRES\n      DESIGN MTX ...\n"), std::string::npos);
  reml_struct::deallocate_reml_s_type(*r);
  delete r;
}

// Two rounds bind the same records in turn, so a bundle that freed its references in round one
// would leave round two and the final checks using freed records.
TEST(FitBundle, FreeingLeavesBoundRecordsIntact) {
  BoundRecords records;
  for (int round = 0; round < 2; ++round) {
    error_handler_type::error_handler err;
    reml_s* r = nullptr;
    reml_struct::allocate_reml_s_type(err, r);
    ASSERT_NE(r, nullptr);
    records.bind(*r);
    // Results the fit leaves in the bundle.
    r->wrkv_col.allocate(1, 3, 1);
    r->wrkv_val.allocate(1, 3, 0.5);
    r->rnd_flvl.allocate(2, 4, 7);
    r->p_vpn.allocate(1, 4, 'a');
    r->design.nrow = 2;
    r->design.nnz = 3;
    r->design.row_offset.allocate(1, 3, 0);
    // Deallocation sets the references to null, zeroes the design counts and frees the arrays, yet
    // r stays valid for the checks and the delete.
    reml_struct::deallocate_reml_s_type(*r);
    EXPECT_EQ(r->fixed, nullptr);
    EXPECT_EQ(r->mres, nullptr);
    EXPECT_EQ(r->design.nrow, 0);
    EXPECT_FALSE(r->wrkv_col.allocated());
    EXPECT_FALSE(r->p_vpn.allocated());
    delete r;
  }
  // The records are still whole and usable.
  EXPECT_EQ(records.fixed->ngroups, 1);
  EXPECT_EQ(records.fixed->struc_group(1).terms(1).fac(1).flev, 3);
  EXPECT_EQ(records.residual->section(1).s_size, 12);
  EXPECT_EQ(records.model->last(1).term.str(), "x");
  lumexa::DiagnosticCapture cap;
  class_formula::formula_print(*records.fixed);
  class_residual::resid_print(*records.residual);
  class_model::model_print(*records.model);
  options::options_print(*records.control);
  EXPECT_NE(cap.text().find("... TYPE(CONTROL)"), std::string::npos);
}

// allocate_design_mtx_type keeps nrow and nnz but turns val, which already held nine entries, into
// an allocated array of size zero, and row_offset has size zero too; only deallocation zeroes the
// counts.
TEST(FitBundle, DesignMatrixAllocateKeepsCounts) {
  reml_struct::design_mtx_type d;
  d.nrow = 4;
  d.nnz = 9;
  d.val.allocate(1, 9, 1.0);
  reml_struct::allocate_design_mtx_type(d);
  EXPECT_EQ(d.nrow, 4);
  EXPECT_EQ(d.nnz, 9);
  EXPECT_TRUE(d.val.allocated());
  EXPECT_EQ(d.val.size(), 0);
  EXPECT_EQ(d.row_offset.size(), 0);
  d.col.allocate(1, 2, 3);
  lumexa::DiagnosticCapture cap;
  // An allocated but empty array prints None, while col, filled after allocation, prints both of
  // its entries.
  reml_struct::design_mtx_type_print(d);
  EXPECT_EQ(cap.text(),
            "TYPE(DESIGN_MTX_TYPE) ...\n"
            "VAL             : None\n"
            "COL             : 3 3\n"
            "ROW_OFFSET      : None\n"
            "... TYPE(DESIGN_MTX_TYPE)\n");
  reml_struct::deallocate_design_mtx_type(d);
  EXPECT_EQ(d.nrow, 0);
  EXPECT_EQ(d.nnz, 0);
  EXPECT_FALSE(d.col.allocated());
}

}  // namespace
