// The normalisation every joint table shares, in the routine's table
// (pfmutils) and the kernels' (JointCounting), so that both give the same
// probabilities to the bit. Pure C++17, no R; inline, so that it needs no
// object of its own in either library.
#ifndef TORVALEN_NORMALISING_H
#define TORVALEN_NORMALISING_H

#include <algorithm>
#include <cstddef>
#include <limits>

namespace Normalising {

// Each cell at or below `floor` is raised to it (an ordered comparison: a NaN
// floor raises nothing), the cells are summed one after another and each is
// divided by the sum. Finite cells whose sum overflows (a floor near the
// largest double) are first scaled by the largest; with an infinite cell the
// probabilities are NaN. Returns false, dividing nothing, when the sum is not
// positive.
inline bool NormaliseCells(double* cells, std::size_t n, double floor) {
    double* const end = cells + n;
    double sum = 0.0;
    for (double* cell = cells; cell != end; ++cell) {
        if (floor >= *cell) *cell = floor;
        sum += *cell;
    }
    if (!(sum > 0.0)) return false;
    if (sum == std::numeric_limits<double>::infinity()) {
        const double largest = *std::max_element(cells, end);
        if (largest < std::numeric_limits<double>::infinity()) {
            sum = 0.0;
            for (double* cell = cells; cell != end; ++cell) {
                *cell /= largest;
                sum += *cell;
            }
        }
    }
    for (double* cell = cells; cell != end; ++cell) *cell /= sum;
    return true;
}

}  // namespace Normalising

#endif
