// Index sorts and ranking. Each sort returns in index(1..n) the permutation that puts its keys in
// ascending order without moving them. Callers that reorder equations depend on the order these
// sorts give to equal keys (a median-of-three quicksort with straight insertion at the end), so
// they must not be replaced by std::sort.
//
// All arrays are 1-based in the engine's sense: index[0] is index(1).
#ifndef LUMEXA_ENGINE_MODEL_NUMERICS_SORTING_H
#define LUMEXA_ENGINE_MODEL_NUMERICS_SORTING_H

#include <cstdint>
#include <string_view>

// keys: n 32-bit integers.
void sortix(int32_t n, const int32_t* keys, int32_t* index);
// keys: n single-precision reals.
void sortrx(int32_t n, const float* keys, int32_t* index);
// keys: n double-precision reals.
void sortd1(int32_t n, const double* keys, int32_t* index);
// pairs: n pairs (first, second) stored adjacent; ascending by the second value, ties by the first.
void sortd2(int32_t n, const double* pairs, int32_t* index);
// Sorts the n columns of the column-major matrix (leading dimension m) by their row r.
void sortd3(int32_t n, int32_t r, int32_t m, const double* matrix, int32_t* index);
// texts: n texts of len characters each, one after another; blank-padded character order.
void sortax(int32_t n, const char* texts, int32_t len, int32_t* index);
// Item i is the run of 8-byte words of `buffer` starting at word starts(i) (word 1 is bytes 1 to
// 8), compared word by word as big-endian unsigned numbers up to the end of the buffer.
void sortav(int32_t n, std::string_view buffer, const int32_t* starts, int32_t* index);

// key(i) = the position of values(i) in ascending order (ties in the order sortix gives them);
// the identity when values never decrease.
void keynkey(const int32_t* values, int32_t* key, int32_t n);

#endif
