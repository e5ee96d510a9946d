/*
 * Fills the model's `predict` record from a reduced prediction table and writes its text heading.
 * aipvals writes one row per cell: the value, the signed standard error, a status code and, off
 * the identity link, two back-transformed columns. It flattens the classify values and spline
 * points into arrays with start offsets, sizes vcov to the request and computes average SEDs.
 * heading lists each base factor's role and the counts of empty, aliased and negative-variance
 * cells, which aipvals passes in once its loop has finished.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/model/records/data_record.h"
#include "engine/model/records/prediction_record.h"
#include "engine/model/text/strings.h"
#include "engine/predict/prediction_work.h"
#include "engine/setup/term_table.h"

namespace predict_arrays {

namespace {

std::string g13(double v) { return strings::to_string_real_wp(v, "G13.6"); }

// Drops only trailing blanks and leaves other whitespace alone.
void rstrip(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// The heading's set lists: "A,B," shown as "A,B".
void append_set(std::string& h, const char* label, std::string list) {
  // For example, "A,B," becomes "A,B " through delcom and then "A,B" after the strip; an empty set
  // adds no line.
  if (list.empty()) return;
  delcom(list, list.size());
  rstrip(list);
  // The heading's trailing blanks are stripped before each appended line, so lines never end in
  // spaces.
  rstrip(h);
  h += label + list + "\n";
}

std::string heading(const predict_s& ps, const inter_arrays::inter_s& t, const class_data::data& d, int64_t empty,
                    int64_t aliased, int64_t negative) {
  std::string h =
      "- The predictions are obtained by averaging across the hypertable\n"
      "  calculated from model terms constructed solely from factors in\n"
      "  the averaging and classify sets.\n"
      "- Use 'average' to move ignored factors into the averaging set.\n";
  if (!ps.assoc.empty()) {
    h += "Associated factors are all included unless model terms involving them\n  are explicitly ignored.\n";
    h += "- Associated factors:";
    for (const auto& a : ps.assoc)
      for (int32_t u : a.entry) h += " " + ps.uname[static_cast<std::size_t>(u)].name;
    h += "\n";
  }
  std::string associated, simple, present, ignored;
  auto line = [&](const std::string& s) {
    rstrip(h);
    h += s + "\n";
  };
  // Classify names first, then the other base names in model order.
  std::vector<std::size_t> order(ps.classify.begin(), ps.classify.end());
  for (std::size_t u = 0; u < ps.uname.size(); ++u)
    if (std::find(order.begin(), order.end(), u) == order.end()) order.push_back(u);
  for (std::size_t u : order) {
    const base_factor& b = ps.uname[u];
    // The mean is read from summary row 2 of the factor's column, or is 0 when there is no such
    // column.
    const double mean = b.column >= 1 && d.summary.allocated() && b.column <= d.summary.cols() ? d.summary(2, b.column) : 0.0;
    switch (b.how) {
      case role::classify: {
        const auto at = std::find(ps.classify.begin(), ps.classify.end(), static_cast<int32_t>(u)) - ps.classify.begin();
        const auto& v = ps.values[static_cast<std::size_t>(at)];
        // Only a classify factor held at one value, and having a data column, gets an "evaluated
        // at" line.
        if (v.size() == 1 && b.column != 0) line("- " + b.name + " is evaluated at " + g13(v[0]));
        break;
      }
      case role::averaged:
        (b.assoc >= 0 ? associated : simple) += b.name + ",";
        break;
      case role::weighted: {
        double s = 0.0, size = 0.0;
        // s is the signed sum, checked against 1 below; size is the absolute sum, so all-zero
        // weights are reported as zero.
        for (double w : b.weights) {
          s += w;
          size += std::fabs(w);
        }
        if (size == 0.0) {
          line("- " + b.name + " terms have weights of zero");
          break;
        }
        std::string text = "- " + b.name + " levels are weighted with weights:";
        for (std::size_t i = 0; i < b.weights.size(); ++i) {
          text += " " + strings::to_string_real_wp(b.weights[i], "F8.2");
          // A line break follows the tenth weight when there are more than ten.
          if (i == 9 && b.weights.size() > 10) text += "\n";
        }
        line(text);
        if (std::fabs(s - 1.0) > 0.009999999776482582) line("- The weights do not sum to 1, but to " + g13(s));
        break;
      }
      case role::covariate_mean:
        line("- " + b.name + " evaluated at average value of " + g13(mean));
        break;
      case role::ignored:
        ignored += b.name + ",";
        break;
      case role::present:
        present += b.name + ",";
        break;
      case role::none:
        break;
    }
  }
  append_set(h, "- Associated averaging via: ", associated);
  append_set(h, "- The simple averaging set: ", simple);
  append_set(h, "- The present averaging set: ", present);
  append_set(h, "- The ignored set: ", ignored);
  if (!ps.prwts.empty()) {
    std::string text = "- User supplied PRESENT weights:";
    for (std::size_t i = 0; i < ps.prwts.size(); ++i) {
      text += " " + strings::to_string_real_wp(ps.prwts[i], "F8.2");
      if (i == 9 && ps.prwts.size() > 10) text += "\n";
    }
    line(text);
  }
  if (empty > 0) line(" Empty cells: " + strings::to_string_integer_i8b(empty));
  if (aliased > 0) {
    line("- Aliased cells: " + strings::to_string_integer_i8b(aliased));
    line("- The average SED includes non-estimable predictions");
  }
  if (ps.term_list) {
    int32_t ignored_terms = 0;
    for (int32_t c : ps.term_code) ignored_terms += c == -1 ? 1 : 0;
    // An ignored term is listed only while fewer than half the terms are ignored; for example,
    // with 5 terms, 2 ignored are listed and 3 are not. Terms with a positive submds entry are
    // skipped.
    for (int32_t k = 1; k <= t.nfactp; ++k) {
      const int32_t f = t.neword(k);
      if (t.submds.allocated() && k <= t.submds.ubound() && t.submds(k) > 0) continue;
      const std::string name(t.facnam(f).trimmed());
      const int32_t v = ps.term_code[static_cast<std::size_t>(k - 1)];
      if (v == -1) {
        if (t.nfactp > 2 * ignored_terms) line("- " + name + " is ignored in this prediction");
      } else if (v == 1 || (v >= 0 && t.term_type(f) != term_type_code::kRandom && !inter_arrays::term(t, f).is(factor_kind::kMv))) {
        line("- " + name + " is included in this prediction");
      }
    }
  }
  if (negative > 0) {
    rstrip(h);
    h += "Some of the predicted variances were negative;";
    h += " the sign is preserved in the std error.";
  }
  return h;
}

}  // namespace

void delcom(std::string& text, std::size_t length) {
  // Replaces a comma at position length-1 with a blank, keeping the string's length, and does
  // nothing otherwise.
  if (length >= 1 && length <= text.size() && text[length - 1] == ',') text = text.substr(0, length - 1) + " ";
}

void aipvals(const predict_s& ps, predictions::predict& p, const inter_arrays::inter_s& t,
             const class_data::data& d) {
  const int64_t n = ps.ncells;
  const int64_t np = ps.npvals();
  // Off the identity link the values also go back to the data scale.
  const bool back = ps.link != 1;
  // Columns 4 and 5 exist only when the values are back-transformed.
  p.npcols = back ? 5 : 3;
  p.npvals = static_cast<int32_t>(np);
  p.prdvals.allocate(std::max<int64_t>(n, 0), p.npcols, 0.0);
  // All ten rows start unusable, and only rows 1 to 4 can be set below.
  p.avsed.allocate(10, 1, kUnusable);

  // Classify values, one block per classify name.
  int64_t total = 0;
  for (const auto& v : ps.values) total += static_cast<int64_t>(v.size());
  p.prdlevs.allocate(1, total, 0.0);
  // Has one entry more than there are classify names, the last one past the end; for example,
  // value counts 3 and 2 give 1, 4 and 6.
  p.l_prdlevs.allocate(1, static_cast<int64_t>(ps.values.size()) + 1, 0);
  int64_t pos = 1;
  for (std::size_t i = 0; i < ps.values.size(); ++i) {
    p.l_prdlevs(static_cast<int64_t>(i) + 1) = static_cast<int32_t>(pos);
    for (double v : ps.values[i]) p.prdlevs(pos++) = v;
  }
  p.l_prdlevs(static_cast<int64_t>(ps.values.size()) + 1) = static_cast<int32_t>(pos);

  // The spline-kind points the table classified by, one entry per covariate.
  const int64_t ndp = static_cast<int64_t>(ps.spline_class.size());
  p.ndpcount = static_cast<int32_t>(ndp);
  if (ndp > 0) {
    int64_t npts = 0;
    for (const auto& v : ps.spline_points) npts += static_cast<int64_t>(v.size());
    p.pvdpmodel.allocate(1, ndp, 0);
    p.pvdpclass.allocate(1, ndp, 0);
    p.pvdpsize.allocate(1, ndp, 0);
    p.pvdpoints.allocate(1, npts, 0.0);
    int64_t at = 1;
    for (int64_t k = 1; k <= ndp; ++k) {
      const auto& v = ps.spline_points[static_cast<std::size_t>(k - 1)];
      p.pvdpclass(k) = ps.spline_class[static_cast<std::size_t>(k - 1)];
      p.pvdpsize(k) = static_cast<int32_t>(v.size());
      for (double x : v) p.pvdpoints(at++) = x;
    }
  }

  // With a full packed matrix, the diagonal of cell c is at c(c+1)/2+c; for example, c=2 reads
  // index 5.
  auto variance = [&](int64_t c) {
    return ps.variances_only() ? ps.vb[static_cast<std::size_t>(c)]
                               : ps.vb[static_cast<std::size_t>(c * (c + 1) / 2 + c)];
  };
  int64_t usable = 0, negative = 0, empty = 0, aliased = 0;
  double s1 = 0.0;
  for (int64_t c = 0; c < n; ++c) {
    // Status above 0 gives code 1 and the cell's variance; otherwise the code is 3, with negative
    // status counted as aliased and zero as empty.
    const int32_t s = ps.status[static_cast<std::size_t>(c)];
    double v = kUnusable;
    if (s > 0) {
      p.prdvals(c + 1, 3) = 1.0;
      v = variance(c);
    } else {
      p.prdvals(c + 1, 3) = 3.0;
      (s < 0 ? aliased : empty) += 1;
      // Only when aliased cells are requested do they get their variance and empty cells 0;
      // otherwise both stay kUnusable.
      if (ps.aliased_request) v = s < 0 ? variance(c) : 0.0;
    }
    // Only variances below 9.9e36 count as usable and enter the sum s1.
    if (v < 9.9e36) {
      ++usable;
      s1 += v;
    }
    p.prdvals(c + 1, 1) = ps.pv[static_cast<std::size_t>(c)];
    const double se = v >= 9.9e36 ? kUnusable : std::sqrt(std::fabs(v));
    // A negative variance gives a negative standard error, as the heading notes.
    p.prdvals(c + 1, 2) = v >= 0 ? se : -se;
    if (back) {
      double value = 0.0, ase = 0.0;
      retran(ps.link, ps.pv[static_cast<std::size_t>(c)], se, value, ase);
      p.prdvals(c + 1, 4) = value;
      p.prdvals(c + 1, 5) = std::fabs(ase);
    }
    if (v < 0) ++negative;
  }

  // The R layer copies the requested lengths whatever happens below.
  const int64_t wanted = (ps.request % 2 == 1 ? n * (n + 1) / 2 : 0) + (ps.request / 2 == 1 ? n * (n - 1) / 2 : 0);
  p.vcov.allocate(1, wanted, kUnusable);
  if (usable >= 2 && ps.variances_only()) {
    // Uses the entry after the n variances, vb[n], with s1 over the usable cells divided by their
    // pair count; the average SED is set only when the result is positive.
    const double sum = ps.vb[static_cast<std::size_t>(n)];
    const double a = (static_cast<double>(usable) * s1 - sum) / static_cast<double>(usable * (usable - 1) / 2);
    if (a > 0) p.avsed(1, 1) = std::sqrt(a);
  } else if (usable >= 2) {
    std::vector<double> out;
    double avsed[4] = {kUnusable, kUnusable, kUnusable, kUnusable};
    // avsed[1..3] from w6vsed fill rows 2 to 4, and only the first `wanted` entries of out are
    // copied into vcov.
    w6vsed(ps.vb, ps.status, static_cast<int32_t>(n), ps.request, out, avsed);
    for (int i = 1; i <= 3; ++i) p.avsed(i + 1, 1) = avsed[i];
    for (std::size_t i = 0; i < out.size() && static_cast<int64_t>(i) < wanted; ++i)
      p.vcov(static_cast<int64_t>(i) + 1) = out[i];
  }
  // The heading is built last because it needs the counts from the loop above.
  p.heading = lumexa::FText::of(heading(ps, t, d, empty, aliased, negative));
}

}  // namespace predict_arrays
