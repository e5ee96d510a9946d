/*
 * Reads a residual record from JSON text in two passes over the top-level members. The first pass
 * counts the sections, which are all members except cf, nested and glm, so the section vector can
 * be sized. The second pass fills cf, nested, the glm family vector and each section in member
 * order. Sections repeat this one level down, treating every member other than s_size and rvm as a
 * dimension. An allocation failure, real or forced by the probe, adds a memory-failure message and
 * stops reading, leaving the parts read so far in place.
 */
#include "engine/api/read_residual.h"

#include <algorithm>
#include <new>
#include <string>

#include "engine/api/json_reader.h"
#include "engine/api/read_formula.h"

namespace {

using json_reader::Node;
using residual_reader::Vector;

bool is_key(const std::string& key, std::string_view name) { return lumexa::text_equal(key, name); }

// Frees what `v` holds and gives it n freshly allocated elements; false (with `v` unallocated)
// when memory cannot be had.
template <class T, class Free, class Alloc>
bool replace_vector(lumexa::OwnedArray1<T>& v, int32_t n, Vector which, residual_reader::AllocationProbe probe,
                    Free free_element, Alloc alloc_element) {
  // Old elements are freed before the vector itself, so their own storage is released too.
  for (auto& e : v) free_element(e);
  v.deallocate();
  try {
    // A refusing probe is turned into bad_alloc, so forced and real failures take the same cleanup
    // path.
    if (probe != nullptr && !probe(which, n)) throw std::bad_alloc();
    // A negative count gives an empty vector.
    v.allocate(1, std::max(n, 0));
    for (auto& e : v) alloc_element(e);
    return true;
  } catch (const std::bad_alloc&) {
    // Elements allocated before the failure are freed, leaving v unallocated as the caller
    // expects.
    for (auto& e : v) free_element(e);
    v.deallocate();
    return false;
  }
}

void report(error_handler_type::error_handler& err, Vector which, int32_t n) {
  error_handler_type::add(err, error_handler_type::Msg()
                                   .type(error_handler_type::kMemoryFailure)
                                   .size(n)
                                   .extra(static_cast<int32_t>(which))
                                   .routine("FRESH_RESIDUALS"));
}

bool read_section(error_handler_type::error_handler& err, Node sn, const std::string& key,
                  class_section::section& s, residual_reader::AllocationProbe probe) {
  s.name = lumexa::FText::of(key);
  const int32_t q = sn.size();
  int32_t ndims = 0;
  for (int32_t k = 1; k <= q; ++k) {
    const std::string l = sn.key(k);
    // This count must match the filling loop below, so that d ends exactly at ndims.
    if (!is_key(l, "s_size") && !is_key(l, "rvm")) ++ndims;
  }
  s.ndims = ndims;
  if (!replace_vector(s.dimension, ndims, Vector::kDimensions, probe, class_dimension::deallocate_dimension_type,
                      class_dimension::allocate_dimension_type)) {
    report(err, Vector::kDimensions, ndims);
    return false;
  }
  int32_t d = 0;
  for (int32_t k = 1; k <= q; ++k) {
    const std::string l = sn.key(k);
    if (is_key(l, "s_size")) {
      json_reader::read_value(sn.member(k), s.s_size);
    } else if (is_key(l, "rvm")) {
      formula_reader::read_special(sn, "rvm.", s.rvm, 9);
    } else {
      // Dimensions are numbered in member order, skipping s_size and rvm. For example, members
      // s_size, row and col give ndims 2, with row at 1 and col at 2.
      auto& dim = s.dimension(++d);
      const Node dn = sn.member(k);
      dim.name = lumexa::FText::of(l);
      json_reader::read(dn, "basename", dim.basename);
      json_reader::read(dn, "flev", dim.flev);
      json_reader::read(dn, "dlev", dim.dlev);
      json_reader::read(dn, "dcol", dim.dcol);
      formula_reader::read_special(dn, "dvm.", dim.dvm, 11);
    }
  }
  return true;
}

}  // namespace

void fresh_residual(error_handler_type::error_handler& err, class_residual::residual& residual, const char* text,
                    int32_t length, residual_reader::AllocationProbe probe) {
  const json_reader::Document doc(text, length);
  doc.echo(4, "From FRESH_RESIDUAL");
  const Node root = doc.root();
  const int32_t n = root.size();

  int32_t nsect = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const std::string k = root.key(i);
    // For example, members cf, a, glm and b give nsect 2.
    if (!is_key(k, "cf") && !is_key(k, "nested") && !is_key(k, "glm")) ++nsect;
  }
  residual.nsect = nsect;
  if (!replace_vector(residual.section, nsect, Vector::kSections, probe, class_section::deallocate_section_type,
                      class_section::allocate_section_type)) {
    report(err, Vector::kSections, nsect);
    return;
  }

  int32_t s = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const std::string k = root.key(i);
    if (is_key(k, "cf")) {
      json_reader::read_value(root.member(i), residual.cf);
    } else if (is_key(k, "nested")) {
      json_reader::read_value(root.member(i), residual.nested);
    } else if (is_key(k, "glm")) {
      const Node glm = root.member(i);
      const int32_t m = glm.size();
      // The family vector is replaced whenever glm is present and sized by its member count, so an
      // empty glm object leaves no families.
      if (!replace_vector(residual.family, m, Vector::kFamilies, probe, class_family::deallocate_family_type,
                          class_family::allocate_family_type)) {
        report(err, Vector::kFamilies, m);
        return;
      }
      for (int32_t j = 1; j <= m; ++j) {
        const Node fn = glm.member(j);
        auto& f = residual.family(j);
        json_reader::read(fn, "distribution", f.distribution);
        json_reader::read(fn, "link", f.link);
        json_reader::read(fn, "total", f.total);
        json_reader::read(fn, "dispersion", f.dispersion);
        json_reader::read(fn, "phi", f.phi);
      }
    } else if (!read_section(err, root.member(i), k, residual.section(++s), probe)) {
      // read_section has already added its message, so the reading simply stops here.
      return;
    }
  }
}
