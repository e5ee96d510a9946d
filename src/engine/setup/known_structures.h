// Module `known_arrays`: the user's known relationship structures gathered into engine form
// (`ginv_info_type`, get_ginv_info) and the known store of a fit (`known_s`, make_known), which
// holds every matrix or vector of fixed values that the variance structures and the equations
// use: residual and GLM weights, threshold data, G-inverses, OWN structure areas, spatial
// coordinates and the grouping of a nested residual, located by the table `locainv`.
#ifndef LUMEXA_ENGINE_SETUP_KNOWN_STRUCTURES_H
#define LUMEXA_ENGINE_SETUP_KNOWN_STRUCTURES_H

#include <cstdint>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/model/records/variance_models.h"
#include "engine/setup/variance_parameters.h"

namespace known_arrays {

// One user-supplied matrix in engine form.
struct ginv_info_type {
  int32_t s = 0;       // structure group that first named the source; -section for a residual one
  int32_t v = 0;       // variance model within that group; the dimension for a residual one
  int32_t n = 0;       // order
  double logdet = 0.0;
  lumexa::OwnedArray1<int32_t> ind;  // sparse inverse: n row offsets (0-based), then the columns
  lumexa::OwnedArray1<double> val;   // dense: packed lower triangle by rows; sparse: the values
};
using ginv_array = lumexa::OwnedArray1<ginv_info_type>;

void deallocate_ginv_info_type(ginv_info_type& g);

// The variance model a record was gathered from: a random structure group's model, or a residual
// section's dimension.
const v_model::special& known_model(const reml_struct::reml_s& rs, const ginv_info_type& g);

// Gathers every distinct "vm"/"kel" source of the random formula, then every residual dimension's
// known matrix not already gathered for the same source and term, into `ginv`, inverting a matrix
// that is supplied as such. May change a random model's order and its term's factor level count;
// a residual matrix must match its dimension's level count. Messages go
// to `err` (routine "KNOWN_DEF::GET_GINV_INFO"); a failure that ends the gathering is fatal.
void get_ginv_info(error_handler_type::error_handler& err, reml_struct::reml_s& rs, ginv_array& ginv);

// Copies the dense user matrix of `known` (square, or a packed vector in its first column) into
// `val` as n(n+1)/2 packed values. False after a fatal size message.
bool copy_dense_ginverse(error_handler_type::error_handler& err, const v_model::known& known, int32_t n,
                         lumexa::OwnedArray1<double>& val);

// Zero and negative pivots of the packed matrix `a` (lower triangle by rows, a[0] is element 1)
// of order n. Without `check`, an empty row with a zero diagonal gets `fill` there. Returns the
// number of zero pivots met; warnings under "KNOWN_DEF::ZERO_ROWS".
int32_t zero_rows(error_handler_type::error_handler& err, double* a, int32_t n, bool check, std::string_view name, double fill);

// Helpers; none reports anything. Text comparisons ignore trailing blanks.
int32_t find_name(const lumexa::TextArray1& a, const lumexa::TextArray1& b, std::string_view x, std::string_view y,
                  int32_t m);
void find_name_mult(lumexa::OwnedArray1<int32_t>& result, const lumexa::TextArray1& a, const lumexa::TextArray1& b,
                    std::string_view x, std::string_view y, int32_t m);
// Rows of the m x p column-major matrix sorted ascending, compared from column p back to 1.
void rssortv(double* x, int32_t m, int32_t p);
// keep(j) false when an earlier row equals row j in every column.
void uniqv(const double* x, int32_t m, int32_t p, lumexa::OwnedArray1<lumexa::Logical>& keep);
int32_t count_uniqv(const double* x, int32_t m, int32_t p);
// 1 gaussian, 2 binomial, 9 multinomial, else 0.
int32_t glm_id(std::string_view family);

// Form codes of the entries (row 2 of locainv).
namespace form {
constexpr int32_t kThresholds = 3;
constexpr int32_t kSparseInverse = 7;
constexpr int32_t kPerRecord = 8;
constexpr int32_t kDensePacked = 9;
constexpr int32_t kNested = 10;
constexpr int32_t kNestedMetric = 6001;
constexpr int32_t kMetricBase = 6000;
constexpr int32_t kOwnBase = 7000;
}  // namespace form

// Rows of the location table.
constexpr int32_t kLocationRows = 5;

// Column k of the location table read by name: entry(locainv, k).form(), ... `Table` is any
// 1-based two-dimensional 64-bit array (owned or a view, const or not); accessors return
// references into it.
template <class Table>
class entry_ref {
 public:
  entry_ref(Table& l, int64_t k) : l_(&l), k_(k) {}
  int64_t index() const { return k_; }
  // Levels or values of the entry.
  decltype(auto) size() const { return at(1); }
  // Form code (form::).
  decltype(auto) form() const { return at(2); }
  // Index in ainv of the first value.
  decltype(auto) first_value() const { return at(3); }
  // Row 4 by kind: the first word in llainv (sparse inverse, OWN, metric and nested headers), the
  // log-determinant's index in ainv (inverted here), 2 (thresholds), or 0.
  decltype(auto) words() const { return at(4); }
  decltype(auto) logdet_at() const { return at(4); }
  // Row 5 by kind: the threshold levels, the sparse inverse's first count, 1 for a metric layout,
  // the index after the pairs of a metric nested residual; the group count where the fit uses it.
  decltype(auto) extra() const { return at(5); }
  decltype(auto) group_count() const { return at(5); }
  decltype(auto) thresholds() const { return at(5); }

 private:
  decltype(auto) at(int32_t r) const { return (*l_)(r, k_); }
  Table* l_;
  int64_t k_;
};

template <class Table>
entry_ref<Table> entry(Table& locainv, int64_t k) {
  return entry_ref<Table>(locainv, k);
}

struct known_s {
  int32_t nan = 0;
  int32_t nainv = 0;      // columns of locainv
  int32_t lenainv = 0;    // reals the entries occupy
  int32_t lenllainv = 0;  // integers the entries occupy
  lumexa::OwnedArray2<int64_t> locainv;  // 5 x nainv: size, form, first real, row 4, row 5
  lumexa::OwnedArray1<int32_t> llainv;   // integer store
  lumexa::TextArray1 source;             // per entry, G-inverse entries only
  lumexa::TextArray1 term;
  lumexa::OwnedArray1<double> ainv;      // real store; ainv(1) never used
  int32_t locwts = 0;                    // first real of the last weights entry; -1: no entry
};

// Sizes, allocates and fills the store. `sizes` (4 entries from 1): the driver's derivative area,
// Kenward-Roger area, counthigh count and score area. Rewrites STRUC entries 1, 3, 9 and 16 of
// `varp`. Messages under "KNOWN_DEF::MAKE_KNOWN" on error_handler_type::einfo.
void make_known(known_s& known, lumexa::View1<const int32_t> sizes, var_arrays::var_s& varp, reml_struct::reml_s& rs,
                const ginv_array& ginv);
void print_known(const known_s& known);
void deallocate_known_s_type(known_s& known);

}  // namespace known_arrays

#endif
