// The term list of a fit while the term table is built: a singly linked list (module `list`) of
// `term_t` records, one per factor the model needs, and the walk of one formula that appends them
// (`inter_lst`) with the kind code of every factor.
#ifndef LUMEXA_ENGINE_SETUP_TERM_LIST_H
#define LUMEXA_ENGINE_SETUP_TERM_LIST_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/model/messages/error_handler.h"
#include "engine/model/records/data_record.h"
#include "engine/model/text/diagnostic_output.h"
#include "engine/model/records/formula_record.h"
#include "engine/model/records/mbf_record.h"
#include "engine/model/arrays/padded_text.h"
#include "engine/setup/term_table.h"

namespace list {

// One node; the first node of a list also keeps the last node for constant-time appends.
template <class T>
struct list_t {
  T value{};
  std::unique_ptr<list_t> next;
  list_t* last = nullptr;

  list_t() = default;
  explicit list_t(const T& v) : value(v) {}
  list_t(const list_t&) = delete;
  list_t& operator=(const list_t&) = delete;
  // Unlinks iteratively: a long list must not free itself by recursion.
  ~list_t() {
    std::unique_ptr<list_t> p = std::move(next);
    while (p) p = std::move(p->next);
  }
};

template <class T>
using list_ptr = std::unique_ptr<list_t<T>>;

// The name a lookup compares: the facnam of a term record, a text itself.
inline std::string_view node_name(const inter_arrays::term_t& t) { return t.facnam.str(); }
inline std::string_view node_name(const std::string& s) { return s; }

// A list of one node holding a copy of `value` (an empty payload without one); replaces `head`.
template <class T>
void list_init(list_ptr<T>& head, const T* value = nullptr) {
  head = value != nullptr ? std::make_unique<list_t<T>>(*value) : std::make_unique<list_t<T>>();
  head->last = head.get();
}

// Appends a copy of `value`; an empty `head` starts the list.
template <class T>
void list_insert_end(list_ptr<T>& head, const T& value) {
  if (!head) {
    list_init(head, &value);
    return;
  }
  list_t<T>* tail = head->last != nullptr ? head->last : head.get();
  tail->next = std::make_unique<list_t<T>>(value);
  head->last = tail->next.get();
}

// Inserts a copy of `value` directly after the first node (the last pointer is kept up to date
// when the first node was also the last).
template <class T>
void list_insert(list_ptr<T>& head, const T& value) {
  if (!head) {
    list_init(head, &value);
    return;
  }
  auto node = std::make_unique<list_t<T>>(value);
  node->next = std::move(head->next);
  head->next = std::move(node);
  if (head->last == head.get() || head->last == nullptr) head->last = head->next.get();
}

template <class T>
void list_put(list_t<T>* node, const T& value) {
  if (node != nullptr) node->value = value;
}

template <class T>
void list_get(const list_t<T>* node, T& variable) {
  if (node != nullptr) variable = node->value;
}

template <class T>
list_t<T>* list_next(list_t<T>* node) {
  return node != nullptr ? node->next.get() : nullptr;
}
template <class T>
const list_t<T>* list_next(const list_t<T>* node) {
  return node != nullptr ? node->next.get() : nullptr;
}

template <class T>
int32_t list_count(const list_t<T>* node) {
  int32_t n = 0;
  for (; node != nullptr; node = node->next.get()) ++n;
  return n;
}

// Node at `position` (from 1), null outside the list.
template <class T>
list_t<T>* list_at(list_t<T>* head, int32_t position) {
  if (position < 1) return nullptr;
  for (int32_t k = 1; head != nullptr; head = head->next.get(), ++k)
    if (k == position) return head;
  return nullptr;
}

// Position of the first node named `name` (trailing blanks ignored), 0 when none. With `variable`
// given it is reset to an empty record and receives the found node's payload.
template <class T>
int32_t list_find(const list_t<T>* head, std::string_view name, T* variable = nullptr) {
  if (variable != nullptr) *variable = T{};
  const std::string_view key = lumexa::trim_right(name);
  int32_t k = 1;
  for (const list_t<T>* p = head; p != nullptr; p = p->next.get(), ++k) {
    if (lumexa::trim_right(node_name(p->value)) == key) {
      if (variable != nullptr) *variable = p->value;
      return k;
    }
  }
  return 0;
}

// Position of the first node named `name`, 0 when none; with `value` given the found node's
// payload is replaced by a copy of it.
template <class T>
int32_t list_upd(list_t<T>* head, std::string_view name, const T* value = nullptr) {
  const std::string_view key = lumexa::trim_right(name);
  int32_t k = 1;
  for (list_t<T>* p = head; p != nullptr; p = p->next.get(), ++k) {
    if (lumexa::trim_right(node_name(p->value)) == key) {
      if (value != nullptr) p->value = *value;
      return k;
    }
  }
  return 0;
}

template <class T>
void list_free(list_ptr<T>& head) {
  head.reset();
}

inline void print_value(const inter_arrays::term_t& t) { inter_arrays::print_term_t(t); }
inline void print_value(const std::string& s) { lumexa::diagnostic_output() << s << '\n'; }

template <class T>
void list_print(const list_t<T>* head) {
  auto& out = lumexa::diagnostic_output();
  out << std::string(40, '=') << '\n';
  int32_t k = 1;
  for (const list_t<T>* p = head; p != nullptr; p = p->next.get(), ++k) {
    out << std::string(20, '=') << '\n' << "Count: " << k << '\n';
    print_value(p->value);
  }
}

}  // namespace list

using term_list = list::list_ptr<inter_arrays::term_t>;

// Appends the entries of one formula (type 1 fixed, 2 random, 3 sparse) to `list` and counts them
// in t.nfact; the fixed formula also sets t.nresp. `mv_method` is the model's missing-value method
// for the fixed formula, empty otherwise; `maxlen` the facnam length; `ntrait` the trait count.
// Messages go to `err`.
void inter_lst(error_handler_type::error_handler& err, term_list& list, const class_formula::formula& f, const class_data::data& data,
               inter_arrays::inter_s& t, std::string_view mv_method, int32_t maxlen, int32_t term_type,
               const class_mbf::mbf_s& mbf);

// Position (1..5) of `kind` among the spline kinds -3, -5, -7, -13, -24; else 0.
int32_t is_spl(int32_t kind);

#endif
