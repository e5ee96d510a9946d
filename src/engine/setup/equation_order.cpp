/*
 * Sets the order in which model terms enter the mixed-model equations, held 1-based in the term
 * table's neword. initialise_neword picks the entries and sets nfactp and nfixo, which every later
 * routine reads: positions 1..nfixo are fixed terms and nfixo+1..nfactp the rest.
 * reverse_fixed_elements reorders the fixed part. order_sparse_elements and order_gdense_elements
 * rewrite only the non-fixed part, through non_fixed and set_non_fixed. is_part_of_and keeps each
 * and() target beside its overlays, and check_equations_order separately reorders the model
 * record's equation rows.
 */
#include "engine/setup/equation_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/model/messages/error_handler.h"
#include "engine/setup/codes.h"

namespace {

using inter_arrays::inter_s;

// Out-of-range indices, such as 0 or a value past the table's columns, give false instead of
// reading outside inter.
bool is_and_overlay(const inter_s& t, int32_t j) {
  return j >= 1 && j <= t.inter.cols() && inter_arrays::term(t, j).is(factor_kind::kAnd);
}

// Passes the whole vector as both count and list, so position is 1-based and an entry can join the
// next one whenever one exists.
bool is_and_unit(const std::vector<int32_t>& l, int32_t position, const inter_s& t) {
  return is_part_of_and(position, static_cast<int32_t>(l.size()),
                        lumexa::ConstSpan1<int32_t>(l.data(), static_cast<int64_t>(l.size())), t.inter);
}

bool contains_colon(std::string_view s) { return s.find(':') != std::string_view::npos; }

// The non-fixed part of neword as a 1-based-friendly vector (element k - 1 is position k).
std::vector<int32_t> non_fixed(const inter_s& t) {
  std::vector<int32_t> l;
  for (int32_t k = t.nfixo + 1; k <= t.nfactp; ++k) l.push_back(t.neword(k));
  return l;
}

void set_non_fixed(inter_s& t, const std::vector<int32_t>& l) {
  for (std::size_t i = 0; i < l.size(); ++i) t.neword(t.nfixo + 1 + static_cast<int32_t>(i)) = l[i];
}

}  // namespace

// An and() target and its overlay count together: with list {5, 7} where term 7 is an overlay,
// position 2 is true as the overlay and position 1 as the entry just before it. A next entry that
// is 0 or negative never joins.
bool is_part_of_and(int32_t position, int32_t count, lumexa::ConstSpan1<int32_t> list,
                    const lumexa::OwnedArray2<int32_t>& inter) {
  auto overlay = [&inter](int32_t j) { return j >= 1 && j <= inter.cols() && inter_arrays::words(inter, j).is(factor_kind::kAnd); };
  if (position < 1 || position > list.size()) return false;
  if (overlay(list(position))) return true;
  return position < count && position + 1 <= list.size() && list(position + 1) > 0 && overlay(list(position + 1));
}

void initialise_neword(const class_formula::formula& /*fixed*/, inter_s& t) {
  // Entries nresp+1..fixed_end are the fixed ones. With nresp 1 and nfixo 3, entries 2..6 where
  // only 3 is hidden (several levels, no intercept) give neword {2,4,5,6}, nfactp 4 and nfixo 2;
  // table order keeps the fixed entries first.
  const int32_t fixed_end = t.nresp + t.nfixo;
  std::vector<int32_t> order;
  int32_t nfixed = 0;
  for (int32_t j = t.nresp + 1; j <= t.nfact; ++j) {
    if (t.hidden(j) == 0 || t.nlev(j) == 1 || inter_arrays::term(t, j).is(factor_kind::kIntercept)) {
      order.push_back(j);
      if (j <= fixed_end) ++nfixed;
    }
  }
  t.neword.allocate(1, static_cast<int64_t>(order.size()));
  for (std::size_t k = 0; k < order.size(); ++k) t.neword(static_cast<int64_t>(k) + 1) = order[k];
  t.nfactp = static_cast<int32_t>(order.size());
  t.nfixo = nfixed;
}

void order_sparse_elements(inter_s& t) {
  if (t.nfixo >= t.nfactp) return;
  std::vector<int32_t> l = non_fixed(t);
  // n is taken before grouping; the grouping writes each entry exactly once, so the length stays
  // n.
  const int32_t n = static_cast<int32_t>(l.size());
  std::vector<int64_t> key(l.size());

  // Consecutive entries of one structure whose name holds ":" form a group sharing one key
  //    (their total size), hidden members first.
  {
    std::vector<int32_t> out;
    std::vector<int64_t> out_key;
    std::size_t start = 0;
    // Gives every entry from start to end the group's summed flevel: two entries named "a:b" of
    // sizes 3 and 4 both get key 7, the hidden one written first.
    auto close = [&](std::size_t end) {
      int64_t sum = 0;
      for (std::size_t i = start; i < end; ++i) sum += t.flevel(l[i]);
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = start; i < end; ++i) {
          const bool hid = t.hidden(l[i]) == 1;
          if ((pass == 0) == hid) {
            out.push_back(l[i]);
            out_key.push_back(sum);
          }
        }
      }
    };
    std::string group;
    for (std::size_t i = 0; i < l.size(); ++i) {
      const std::string_view name = t.strucname(l[i]).trimmed();
      // A name without ":" closes its group at once, so only runs of one colon-bearing name share
      // a key.
      if (i == 0 || name != group || !contains_colon(group)) {
        if (i != 0) close(i);
        start = i;
        group = std::string(name);
      }
    }
    if (!l.empty()) close(l.size());
    l = std::move(out);
    key = std::move(out_key);
  }

  // A hidden entry standing just before an and() unit goes ahead of everything.
  {
    std::vector<char> marked(l.size(), 0);
    bool any = false;
    // The last entry is never marked, so it stays last, and the marked entries keep their relative
    // order.
    for (int32_t w = 1; w <= n - 1; ++w) {
      if (is_and_unit(l, w + 1, t) && t.hidden(l[w - 1]) == 1) {
        marked[w - 1] = 1;
        any = true;
      }
    }
    if (any) {
      std::vector<int32_t> nl;
      std::vector<int64_t> nk;
      for (int32_t w = 1; w <= n - 1; ++w)
        if (marked[w - 1]) nl.push_back(l[w - 1]), nk.push_back(key[w - 1]);
      for (int32_t w = 1; w <= n - 1; ++w)
        if (!marked[w - 1]) nl.push_back(l[w - 1]), nk.push_back(key[w - 1]);
      nl.push_back(l[n - 1]);
      nk.push_back(key[n - 1]);
      l = std::move(nl);
      key = std::move(nk);
    }
  }

  // Stable ascending sort by key of the entries that are no part of an and() unit; a rotation
  //    that passes over an and() unit shifts it whole by one place.
  for (int32_t u = 1; u <= n; ++u) {
    if (is_and_unit(l, u, t)) continue;
    int64_t smallest = key[u - 1];
    int32_t f = 0;
    for (int32_t j = u + 1; j <= n; ++j) {
      if (is_and_unit(l, j, t)) continue;
      if (key[j - 1] < smallest) {
        smallest = key[j - 1];
        f = j;
      }
    }
    if (f != 0) {
      // Strict < takes the first of equal keys, keeping the sort stable; the rotation moves entry
      // f to place u and shifts u..f-1 right by one, so keys [5, unit, 2] become [2, 5, unit].
      std::rotate(l.begin() + (u - 1), l.begin() + (f - 1), l.begin() + f);
      std::rotate(key.begin() + (u - 1), key.begin() + (f - 1), key.begin() + f);
    }
  }
  set_non_fixed(t, l);
}

void order_gdense_elements(inter_s& t, const lumexa::TextArray1& dense) {
  if (t.nfixo >= t.nfactp) return;
  const std::vector<int32_t> l = non_fixed(t);
  std::vector<char> unit(l.size()), taken(l.size(), 0);
  // and() membership is read once from the order on entry; such entries are never moved to the
  // head.
  for (std::size_t i = 0; i < l.size(); ++i) unit[i] = is_and_unit(l, static_cast<int32_t>(i) + 1, t) ? 1 : 0;
  std::vector<int32_t> head;
  for (const lumexa::FText& name : dense) {
    // A name given again takes the next term of that structure, never the same one twice.
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (taken[i] || unit[i] || t.strucname(l[i]) != name.trimmed()) continue;
      taken[i] = 1;
      head.push_back(l[i]);
      ++t.ndense;
      t.neqdense += std::max(t.flevel(l[i]), 0);
      break;
    }
  }
  // When no dense name matches, neword is left as it is; ndense and neqdense add to the values
  // they had on entry.
  if (head.empty()) return;
  std::vector<int32_t> out = head;
  for (std::size_t i = 0; i < l.size(); ++i)
    if (!taken[i]) out.push_back(l[i]);
  set_non_fixed(t, out);
}

void reverse_fixed_elements(error_handler_type::error_handler& err, inter_s& t) {
  const int32_t nf = t.nfixo;
  if (nf < 2) return;
  std::vector<int32_t> out(static_cast<std::size_t>(nf), 0);
  // Visible terms fill out from the front as i walks down, so they come out reversed; hidden ones
  // fill from the back, so they keep their order.
  int32_t front = 1, back = nf;
  int32_t i = nf;
  while (i >= 1) {
    const int32_t e = t.neword(i);
    if (t.hidden(e) == 1) {
      if (inter_arrays::term(t, e).is(factor_kind::kAnd)) {
        error_handler_type::add(err,
                                error_handler_type::Msg("Was not expecting a hidden term to be part of an and()")
                                    .type(error_handler_type::kFatal)
                                    .routine("MAKE_INTER:REVERSE_FIXED_ELEMENTS"));
        return;
      }
      out[static_cast<std::size_t>(back-- - 1)] = e;
      --i;
    } else if (inter_arrays::term(t, e).is(factor_kind::kAnd)) {
      // Walks back over the overlays to the target before them and copies target..i forward, so
      // the unit keeps its inner order: {A, B, B1}, with B1 an overlay of B, gives {B, B1, A}. If
      // the overlays reach position 1, that entry is taken as the target.
      int32_t s = i;
      while (s > 1 && is_and_overlay(t, t.neword(s - 1))) --s;
      const int32_t target = std::max(s - 1, 1);
      for (int32_t k = target; k <= i; ++k) out[static_cast<std::size_t>(front++ - 1)] = t.neword(k);
      i = target - 1;
    } else {
      out[static_cast<std::size_t>(front++ - 1)] = e;
      --i;
    }
  }
  for (int32_t k = 1; k <= nf; ++k) t.neword(k) = out[static_cast<std::size_t>(k - 1)];
}

void check_equations_order(const class_formula::formula& f, int32_t type, lumexa::OwnedArray1<int32_t>& user_order,
                           const inter_s& t, lumexa::OwnedArray2<int32_t>& equations) {
  const int32_t ngroups = std::min<int32_t>(f.ngroups, static_cast<int32_t>(f.struc_group.size()));
  auto group_position = [&](int32_t j) -> int32_t {
    if (j < 1 || j > t.facnam.size()) return 0;
    for (int32_t g = 1; g <= ngroups; ++g)
      if (f.struc_group(g).name == t.facnam(j).trimmed()) return g;
    return 0;
  };
  // Rows whose term is in no group are skipped here, so only a drop in group position among named
  // terms triggers the reordering.
  bool out_of_order = false;
  int32_t previous = 0;
  for (int32_t j = 1; j <= t.nfact && j <= t.equations.rows(); ++j) {
    if (t.equations(j, 3) != type) continue;
    const int32_t g = group_position(j);
    if (g == 0) continue;
    if (g < previous) out_of_order = true;
    previous = g;
  }
  if (!out_of_order) return;

  const int64_t rows = std::min<int64_t>(equations.rows(), user_order.size());
  // Selection sort of this type's rows by the group of their user_order term, swapping whole rows
  // and user_order entries while other rows stay put: groups [3, 1, 2] become [1, 3, 2], then [1,
  // 2, 3]. Position 0 sorts first.
  for (int64_t u = 1; u <= rows; ++u) {
    if (equations(u, 3) != type) continue;
    int32_t best = group_position(user_order(u));
    int64_t v_best = 0;
    for (int64_t v = u + 1; v <= rows; ++v) {
      if (equations(v, 3) != type) continue;
      const int32_t g = group_position(user_order(v));
      if (g < best) {
        best = g;
        v_best = v;
      }
    }
    if (v_best != 0) {
      for (int64_t c = 1; c <= equations.cols(); ++c) std::swap(equations(u, c), equations(v_best, c));
      std::swap(user_order(u), user_order(v_best));
    }
  }
}
