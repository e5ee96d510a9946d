// The points of a spline-kind term: the covariate of every data record is read, equal and near
// values are merged into points (with grid points, design points and user knots placed among
// them), every record gets the number of its point, the points formed from data are marked as
// knot candidates, unmatched records are reported, and the merge notice is raised.
#ifndef LUMEXA_ENGINE_SETUP_SPLINE_POINTS_H
#define LUMEXA_ENGINE_SETUP_SPLINE_POINTS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/arrays/owned_array.h"
#include "engine/setup/term_table.h"

// Everything `spline` reads and writes for one term-table entry.
struct spline_io {
  int32_t d = 1;        // point dimension (2: x and y from the column term(4))
  int32_t col = 0;      // data column of x; <= 0: the points are 1 .. -col
  int32_t nrow = 0;
  const class_data::data* data = nullptr;
  std::array<int32_t, 4> term{};  // the entry's four words (all()); data4() receives nux
  std::array<int32_t, 4> a{};     // design-point records (1, location, key, length)
  std::array<int32_t, 4> b{};
  std::vector<double> splstp;     // merging divisors (10)
  double mvi = 0.0;
  int32_t knots = 0;
  int32_t nsppoints = 1;
  double splscale = 0.0;
  int32_t gkrige = 0;             // may be changed
  lumexa::View1<const double> extra;  // the data's additional values (design points, user knots)
  std::string name;
  int32_t unit = 0;               // lumexa::kDiagnosticUnit: record-check lines are listed
  lumexa::View1<double> out;      // points, then the basis block
  int64_t lenlim = 0;             // words of `out` the points, basis and work may use
  error_handler_type::error_handler* err = nullptr;  // the fit's message record

  // Results.
  std::vector<int32_t> recidx;    // nrow: the point of each record, last record first; 0 missing
  int32_t nux = 0;
  int32_t ncz = 0;
  std::vector<double> knotv;      // the knots, when some point is not a knot
  bool knots_written = false;
  // Handed from the points to the basis.
  std::vector<int32_t> kpos;      // point numbers of the knot candidates, increasing
  double xmin = 0.0, xmax = 0.0, s0 = 1.0, tol = 0.5;

  int32_t kind() const { return term[0]; }
  // The words by name: data4() the knots, degree or second column in, the point count out.
  inter_arrays::term_words<inter_arrays::copy_words> words() { return inter_arrays::words(term); }
};

// Result of the point set-up: 1 failure (every record missing, no room, or listed values outside
// the additional data), 0 with the basis still to build, 2 when the entry is complete (dev() and
// position entries, and values that are all equal).
int32_t spline_points(spline_io& io);

#endif
