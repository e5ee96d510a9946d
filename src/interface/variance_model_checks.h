// Checks of the random terms' variance models against their terms, their data and their known
// matrices: inputs that the engine would take without a word and fit wrongly, or stop on with a
// message that names another cause.
#ifndef LUMEXA_INTERFACE_VARIANCE_MODEL_CHECKS_H
#define LUMEXA_INTERFACE_VARIANCE_MODEL_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "interface/records.h"

namespace lumexa::rside {

// The start values given, R's NA (a parameter left out) not counted.
std::size_t start_values(const STR_INFO& s);

// The model code the engine gives variance function `fun` (of a residual dimension when
// `residual`), or kNoModelCode for a name its structure library does not know.
inline constexpr int32_t kNoModelCode = -9999;
int32_t model_code_of(const std::string& fun, bool residual);

// Refuses a structure with parameters whose name the engine's structure library does not know:
// the engine would take it for an identity and leave its parameters without a meaning. `where`
// names the term or residual section that holds it.
void check_variance_function(const STR_INFO& s, const std::string& where);

// A known matrix must cover every level of its factor that the data use: the engine sizes a
// one-factor term by the matrix, so records of a level beyond it would lose their effect. A dense
// matrix must be of the factor's order. `factor` is null for a component of a structure group,
// whose data column the structure does not name.
void check_known_order(const STR_INFO& model, const FAC_INFO* factor, const DATA& data);

// The structure of a str() group spans the equations of all its terms: the product of its
// components' orders must equal the sum of its terms' levels, and the G list gives that order as
// the group's size. Filled term by term, checked when every label is written.
class StructureGroups {
 public:
  // The group's components and its size, from its first label.
  void components(const std::string& group, const std::vector<STR_INFO>& svm, int32_t size);
  // One term of the group; `plain` when its factors are plain factors, covariates or at() levels,
  // whose level counts are the term's equations.
  void term(const std::string& group, const std::string& name, int64_t levels, bool plain);
  // Refuses the first group whose terms or size disagree with its components, in label order.
  void check() const;

 private:
  struct Group {
    std::string components;  // each component's call and order, for the message
    int64_t cells = 1;
    int32_t size = 0;
    std::vector<std::string> terms;
    int64_t levels = 0;
    bool plain = true;
  };
  std::vector<std::string> order_;
  std::map<std::string, Group> groups_;
};

// Whether a factor's level count is the number of equations it gives a term.
bool plain_levels(const FAC_INFO& f);

// The size a G-list entry states is the order of the variance matrix it describes: one that differs
// from the levels of its term (or, for a group, of its terms) describes another model.
void check_group_size(const std::string& name, int32_t size, int64_t levels, bool group = false);

// A structure with parameters needs a start value for them: without one the engine takes it for
// the identity or stops on a singular matrix, naming another cause. `where` names the term or
// group ("random term A:B", "structure group grp").
void check_component_start(const STR_INFO& s, const std::string& where);

// A term outside a structure group needs a variance: its G-list entry's own (`sgvm`) or one of its
// components'. Without either the engine has no parameter to scale the term.
void check_term_variance(const std::string& name, const STR_INFO& sgvm, const std::vector<STR_INFO>& svm);

}  // namespace lumexa::rside

#endif
