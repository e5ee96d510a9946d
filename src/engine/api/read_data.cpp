#include "engine/api/read_data.h"

#include "engine/api/json_reader.h"

void fresh_data(class_data::data& d, const char* text, int64_t length) {
  using json_reader::read;
  const json_reader::Document doc(text, length);
  const json_reader::Node root = doc.root();
  doc.echo(16, "From FRESH_DATA");

  read(root, "nrow", d.nrow);
  read(root, "ncol", d.ncol);
  read(root, "l_extra_dta", d.l_extra_dta);

  // The names the text gives make the whole vector, however many "ncol" says. (Sizing it to
  // "ncol" blank names first would be overwritten by the read's own default, and would let an
  // absurd count exhaust memory.)
  json_reader::read_fixed(root, "v_names", d.v_names, class_data::kNameLen);

  read(root, "mvi", d.mvi);

  read(root, "points.npts", d.npts);
  if (d.npts > 0) {
    read(root, "points.term", d.p_term);
    read(root, "points.dim", d.p_dim);
    read(root, "points.loc", d.p_loc);
    read(root, "points.len", d.p_len);
    read(root, "points.type", d.p_type);
  }
}
