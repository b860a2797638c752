#pragma once
// The plain loop that the vector store's scan is measured against: for every row of a flat
// row-major array, the dot product of the query with the row as a person would write it (a
// float sum over the dimensions), divided by the two norms (the rows' computed beforehand),
// then the best k. Built three times: with the flags of the benchmark build, with -O3
// -march=native, and with -O3 -march=native -ffast-math, which lets the compiler reorder the
// sum (its scores differ in the last bits; it is the fastest a plain loop gets).

#include <cstddef>
#include <utility>
#include <vector>

namespace engram::bench {

using ScoredRows = std::vector<std::pair<double, std::size_t>>;

void PlainScanBuildFlags(const float* query, const float* rows, const double* roots, std::size_t n,
                         std::size_t dim, std::size_t k, ScoredRows& scored);
void PlainScanNative(const float* query, const float* rows, const double* roots, std::size_t n,
                     std::size_t dim, std::size_t k, ScoredRows& scored);
void PlainScanNativeFastMath(const float* query, const float* rows, const double* roots,
                             std::size_t n, std::size_t dim, std::size_t k, ScoredRows& scored);

}  // namespace engram::bench
