// Module `work_arrays`: the workspace record of one fit (`work_s`): the real workspace vector in
// which the numerical core lays out its regions, the offsets of those regions, the 80-entry
// control vector that carries the fit's options to the numerical routines, the response-column
// tables of a data row and the GLM codes.
//
// The workspace is one real(8) vector that the core also addresses as 32-bit integer storage from
// its first word and from its middle word. Those integer views go through IntView1, which reads
// and writes by memcpy, so real and integer use of the same words never breaks type aliasing.
#ifndef LUMEXA_ENGINE_SETUP_WORKSPACE_H
#define LUMEXA_ENGINE_SETUP_WORKSPACE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/model/arrays/alloc_utils.h"
#include "engine/model/messages/error_handler.h"
#include "engine/model/records/control_entries.h"
#include "engine/model/iteration/iteration_buffers.h"
#include "engine/model/iteration/node_buffers.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/scales.h"

namespace reml_struct {
struct reml_s;
}
namespace inter_arrays {
struct inter_s;
}

namespace lumexa {

// 1-based view of 32-bit integers laid over real(8) storage: integer i occupies bytes
// 4(i-1) .. 4i-1 from the view's base word. Unchecked, like View1; in_range tells the bounds.
class IntView1 {
 public:
  class Ref {
   public:
    Ref(unsigned char* p) : p_(p) {}
    operator int32_t() const {
      int32_t v;
      std::memcpy(&v, p_, sizeof v);
      return v;
    }
    Ref& operator=(int32_t v) {
      std::memcpy(p_, &v, sizeof v);
      return *this;
    }
    Ref& operator=(const Ref& other) { return *this = static_cast<int32_t>(other); }
    Ref& operator+=(int32_t v) { return *this = static_cast<int32_t>(*this) + v; }
    Ref& operator-=(int32_t v) { return *this = static_cast<int32_t>(*this) - v; }

   private:
    unsigned char* p_;
  };

  IntView1() = default;
  // `base` is the first word of the view; `count` integers (two per word).
  IntView1(double* base, int64_t count) : p_(reinterpret_cast<unsigned char*>(base)), n_(count) {}

  int32_t get(int64_t i) const {
    int32_t v;
    std::memcpy(&v, p_ + 4 * (i - 1), sizeof v);
    return v;
  }
  void set(int64_t i, int32_t v) const { std::memcpy(p_ + 4 * (i - 1), &v, sizeof v); }
  Ref operator()(int64_t i) const { return Ref(p_ + 4 * (i - 1)); }
  // Integers i .. i+n-1 to or from a plain array.
  void read(int64_t i, int32_t* out, int64_t n) const {
    if (n > 0) std::memcpy(out, p_ + 4 * (i - 1), static_cast<std::size_t>(n) * 4);
  }
  void write(int64_t i, const int32_t* in, int64_t n) const {
    if (n > 0) std::memcpy(p_ + 4 * (i - 1), in, static_cast<std::size_t>(n) * 4);
  }
  // The view moved on by `offset` integers: element 1 of the result is element offset + 1.
  IntView1 shifted(int64_t offset) const {
    IntView1 v;
    v.p_ = p_ + 4 * offset;
    v.n_ = n_ - offset;
    return v;
  }
  unsigned char* bytes() const { return p_; }
  int64_t size() const { return n_; }
  bool in_range(int64_t i) const { return i >= 1 && i <= n_; }

 private:
  unsigned char* p_ = nullptr;
  int64_t n_ = 0;
};

}  // namespace lumexa

namespace work_arrays {

constexpr int32_t kIdxLength = 5000;
constexpr int32_t kAovWork1 = 7500;
constexpr int32_t kAovWork2 = 25000;

struct work_s {
  int64_t lenx = 0;     // workspace size in 8-byte words (set by the driver)
  int64_t kdbase = 0;   // lenx - 1: entry limit of the design set-up
  int64_t lrsv = 0;     // words reserved ahead of the design rows
  int64_t kres1 = 0;    // two offsets not set by the set-up
  int64_t kres2 = 0;
  int64_t key = 0;      // start of the data-row (row-start) region, lower integer view
  int64_t kwt = 0;      // offset of the row weights in the known store, 0 for none
  int64_t kdcopy = 0;   // design copy start (integers, lower view)
  int64_t lendense = 0;  // packed size of the dense block
  int32_t kiter = 0;    // iteration-area start (real words)
  int32_t mvmeth = -1;  // table index of the "mv" factor, -1 when none
  int32_t mvinclude = 0;
  int32_t kfam[2] = {0, 0};  // GLM family code of traits 1 and 2
  int32_t klnk[2] = {0, 0};  // GLM link code of traits 1 and 2
  int32_t koffs = 0;    // data column of the offset
  int32_t neqs = 0;     // neq of the term table
  lumexa::OwnedArray1<double> glmwk;  // GLM working vector, nrow_yxz
  lumexa::OwnedArray1<lumexa::Logical> yabsent;  // nrow_yxz: missing response estimated by "mv"
  int32_t nglmcyc = 0;  // GLM cycle counter of the fit loop
  int32_t nusmod = 0;   // running total of US modifications
  double disp1 = 0.0;   // dispersion of the first family (0 when none given)
  int32_t ktot2 = 0;    // data column of the second family's binomial total
  double wscale = 1.0;
  int32_t iflag = 0;
  int32_t idx1 = -1;
  int32_t idx2 = -1;
  int32_t counters[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  lumexa::OwnedArray1<int32_t> kplusn;  // data column of each response value of a record
  lumexa::OwnedArray1<int32_t> kplusf;  // term-table entry of each response value
  lumexa::OwnedArray1<int32_t> kfacv;   // nfact, zero
  lumexa::OwnedArray1<int32_t> kuni;    // nfact: last record counted for a uni factor
  int32_t ncol = 0;     // weight columns of trait 1
  int32_t ncol2 = 0;    // weight columns of trait 2
  int32_t kwtdc = 0;    // data column of the weights (or the first binomial total)
  int32_t kwtcol = 1;   // weights per row in the known store
  int32_t lyxz = 0;     // design entries written so far
  int32_t lrbuf = 0;    // length of rbuf
  int32_t kyxz = 0;     // next free word of the additional data, then design base
  int32_t nkzb = 0;     // columns of kzbkey
  int32_t nmbfu = 0;    // mbf covariate tables in use
  int32_t mkrdta = 0;   // word offset of the packed marker matrix
  int32_t mcount1 = 0;
  int32_t mcount2 = 0;
  int32_t mbound = 0;
  int32_t dvmdlu = 0;   // diagnostic unit: 19 with "debug" > 0
  int32_t dvmdlu2 = 0;
  int32_t nrow_yxz = 0;  // design rows
  lumexa::OwnedArray2<int32_t> kzbkey;  // 3 x nkzb
  lumexa::OwnedArray1<int32_t> kfixt;   // fixed-term vector (fit routine)
  lumexa::OwnedArray2<double> waov;     // per-term Wald matrix (fit routine)
  lumexa::OwnedArray1<double> spare;    // not allocated by the set-up
  lumexa::OwnedArray1<double> ydata;    // ntrait x data rows
  lumexa::ZeroedReals wspace;           // the workspace, lenx words, zero until used
  lumexa::OwnedArray1<double> rbuf;     // record buffer, lrbuf
  int32_t iswitch = 2;
  int32_t nctl = 0;                     // 80
  lumexa::OwnedArray1<int64_t> ictl;    // control vector, 80
  lumexa::OwnedArray1<int32_t> kidx;    // 5000
  lumexa::OwnedArray1<double> rctl;     // real companion of ictl, 80
  lumexa::OwnedArray1<int64_t> rowkey;  // 2 neq + 1: 64-bit row start keys
  lumexa::OwnedArray1<int64_t> rowptr;  // neq + 1: 64-bit row pointers
  std::vector<double> aovw1 = std::vector<double>(kAovWork1, 0.0);  // areas of w6vaovcalc
  std::vector<double> aovw2 = std::vector<double>(kAovWork2, 0.0);
  lumexa::OwnedArray2<int32_t> ktab;    // 2 x neq (fit routine): the fit's equation-order array
  // What the REML iteration keeps between its calls of one fit: the update's count of repaired
  // unstructured matrices, its step and multiplier memory, its previous values, plain-vector work
  // that the routines take as 32-bit integers or reals outside the workspace (sized on the first
  // call, only grown), and the design rows' starts and equations as plain vectors.
  struct iteration_keep {
    int32_t us_counter = 0;
    lumexa::UpdateKeep update;
    lumexa::Scales scales;  // made once per fit by the set-up; fit/scales_back.cpp maps the results back
    // By equation: 1 for a fixed column of full rank in X itself (fit/fixed_rank.h); empty when not judged.
    std::vector<int32_t> sound_columns;
    lumexa::OwnedArray1<double> gamprev;
    lumexa::OwnedArray1<int32_t> ints;
    lumexa::ZeroedReals reals;  // fresh zero pages, touched where the scores use them
    lumexa::OwnedArray1<int64_t> starts;     // design row start by record
    lumexa::OwnedArray1<int32_t> design_eq;  // equation by design position
    lumexa::NodeBuffers nodes;               // the inverse pass's node blocks
    lumexa::WorkingVariableRows wv_rows;     // the AI back-solve's dense rows
    // Where the last iteration left the coefficient store (Ci after its inverse pass).
    int64_t store_word = 0;
    int64_t store_words = 0;
    int64_t store_count = 0;
    int32_t store_ndense = 0;
  } keep;
};

// The three views of the workspace. The middle word is lenx/2 + 1 (integer division).
inline int64_t middle_word(const work_s& w) { return w.lenx / 2 + 1; }
// Real words 1 .. lenx.
inline lumexa::View1<double> reals(work_s& w) { return lumexa::View1<double>(w.wspace.data(), w.wspace.size()); }
// Real words from the middle word: element 1 is word lenx/2 + 1.
inline lumexa::View1<double> upper_reals(work_s& w) {
  const int64_t off = middle_word(w) - 1;
  return lumexa::View1<double>(w.wspace.data() + off, w.wspace.size() - off);
}
// Integers from word 1 (two per word).
inline lumexa::IntView1 lower_ints(work_s& w) { return lumexa::IntView1(w.wspace.data(), 2 * w.wspace.size()); }
// Integers from the middle word.
inline lumexa::IntView1 upper_ints(work_s& w) {
  const int64_t off = middle_word(w) - 1;
  return lumexa::IntView1(w.wspace.data() + off, 2 * (w.wspace.size() - off));
}

// The real word holding design row r's response, its entries in the words after it up to `last`;
// 0 when the row tables give no such word.
inline int64_t response_word(work_s& w, int32_t r, int64_t last) {
  const lumexa::IntView1 lower = lower_ints(w);
  if (!lower.in_range(w.key + r)) return 0;
  const int64_t p = int64_t{w.kyxz} + lower.get(w.key + r) + 1;
  return p > w.kyxz && p <= last && reals(w).in_range(p) ? p : 0;
}

// Allocates the workspace (lenx set by the caller) and lays out the control vector and the
// response tables; 0 on success, else the status of the first allocation that failed.
int32_t work_space(work_s& w, inter_arrays::inter_s& inter, reml_struct::reml_s& rs);
// True (with the fatal workspace message on `err`) when lyxz + lrsv exceeds lenx.
bool mem_check(error_handler_type::error_handler& err, work_s& w);
// Diagnostic listing headed "Arguments to aidsgn" on standard output.
void print_work(const work_s& w, const reml_struct::reml_s& rs, const inter_arrays::inter_s& inter);
// Frees every vector of the record.
void deallocate_work_s_type(work_s& w);

}  // namespace work_arrays

#endif
