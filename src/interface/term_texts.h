// Texts of model terms: splitting, joining and cleaning. Plain C++, no R.
#ifndef LUMEXA_INTERFACE_TERM_TEXTS_H
#define LUMEXA_INTERFACE_TERM_TEXTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace lumexa::rside {

int32_t is_call(const std::string& text);
std::string implode(const std::vector<std::string>& parts, const std::string& separator);
// Pieces between separators; with either flag, a piece left unbalanced (parentheses, quotes) is
// joined with the next one.
std::vector<std::string> str_split(const std::string& text, const std::string& separator, bool parentheses,
                                   bool quotes);
int32_t isMultibyte(unsigned char byte);
std::string convertToAsciiUnderscore(const std::string& text);

// True when the text is a term that carries the trait factor inside a function call.
bool parse_is_trait(const std::string& text);
// The classify terms in the order the prediction labels are built: the trait term (the later of
// several) moved to the end.
std::vector<std::string> order_classify(const std::vector<std::string>& texts);

}  // namespace lumexa::rside

#endif
