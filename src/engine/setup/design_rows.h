// The design rows of the mixed-model equations (`aidsgn`): for every data record and trait one
// row in the workspace holding the response value and, term by term in equation order, the
// (column, value) entries of the term's design columns. Column 1 is the response; term f of
// width flevel(f) takes the columns after the terms before it (an and() overlay takes those of
// the term it overlays). Interactions are expanded with the last factor varying fastest: A:B:C
// at levels (a, b, c) is column ((a-1)*nB + (b-1))*nC + c of the term.
//
// Layout: entries kyxz+1 .. lyxz of the workspace, value in real word p and column in integer p
// of the integer view from the middle word; the row-start table at `key` of the integer view from
// word 1 holds, for row r, the position before its first entry less kyxz.
#ifndef LUMEXA_ENGINE_SETUP_DESIGN_ROWS_H
#define LUMEXA_ENGINE_SETUP_DESIGN_ROWS_H

#include <cstdint>
#include <string>

#include "engine/model/records/data_record.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/model/state/fit_context.h"
#include "engine/setup/term_table.h"
#include "engine/setup/workspace.h"

// What the design needs beyond the term table, the workspace record and the data.
struct design_inputs {
  int32_t nlead = 0;          // leading columns listed (as zeros) in every row
  int64_t entry_limit = 0;    // compared with lyxz after every term (lenx - kyxz in the fit)
  lumexa::View1<double> ainv; // the known store's real vector (from 1), for the row weights
  int64_t locwts = 0;         // first real of the weights entry in ainv
  int32_t nan = 0;            // largest valid recoded pedigree identifier
  int32_t offset_col = 0;     // data column taken off every present response; 0 for none
};

// Forms every design row. On entry w.lyxz should equal w.kyxz; on return w.lyxz and w.nrow_yxz
// hold the totals. With an offset column a record stores its response less its offset, so the
// equations fit y - offset; present responses whose offset is missing end the set-up, after all
// rows, with a fatal message giving their count and the first of them. Returns ifault (0 on
// success); a failure also adds its fatal message to the context's message record and leaves the
// message (at most 60 characters) in `fault_text`.
// Reads w.key, w.kyxz, w.kwt, w.kwtcol, w.ncol, w.ncol2, w.mvmeth, w.mvinclude, w.kplusf,
// w.kplusn, w.kzbkey, w.mkrdta, w.kdbase, w.dvmdlu; writes w.kuni and the "uni" counts of the table.
int32_t aidsgn(lumexa::FitContext& ctx, work_arrays::work_s& w, inter_arrays::inter_s& t, const class_data::data& d,
               const design_inputs& in, std::string* fault_text = nullptr);

#endif
