// Joint probability tables: categories, table size and normalisation hold
// for any input, every cell matches a count taken with ordered maps, and
// failures are only the documented ones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "pfmutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const int d = in.Int(0, 4);
    const int n = in.Int(0, 40);
    // A scale of 64 spreads small whole numbers past the 4096 either side of
    // the first value that direct coding reaches, so both codings are hit.
    std::vector<double> scale(d);
    for (int v = 0; v < d; ++v) scale[v] = in.Byte() % 2 ? 64.0 : 1.0;
    std::vector<std::vector<double>> vars(d, std::vector<double>(n));
    for (int i = 0; i < n; ++i)
        for (int v = 0; v < d; ++v) vars[v][i] = in.Value() * scale[v];
    static const double kFloors[] = {0.0, -1.0, 0.5, 1.0, 2.0, std::nan(""), 1e308};
    const double floor = kFloors[in.Byte() % 7];

    std::vector<int> valid;
    for (int i = 0; i < n; ++i) {
        bool ok = true;
        for (int v = 0; v < d; ++v) ok = ok && !std::isnan(vars[v][i]);
        if (ok) valid.push_back(i);
    }

    pfmutils::PFMResult res;
    try {
        res = pfmutils::DiscMat2PFM(vars, floor);
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(d == 0 || n == 0 || valid.empty());
        FUZZ_CHECK(std::string(e.what()).rfind("DiscMat2PFM: ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(d > 0 && n > 0 && !valid.empty());
    FUZZ_CHECK(static_cast<int>(res.dims.size()) == d);
    size_t cells = 1;
    std::vector<std::set<double>> categories(d);  // compared with <: -0 and +0 are one key
    for (int v = 0; v < d; ++v) {
        for (int i : valid) categories[v].insert(vars[v][i]);
        FUZZ_CHECK(res.dims[v] == static_cast<int>(categories[v].size()));
        cells *= categories[v].size();
    }
    FUZZ_CHECK(res.probs.size() == cells);

    // The same counts, floor and sums in the same cell order give the same
    // bits, whichever way each column was coded.
    std::map<size_t, double> counts;
    for (int i : valid) {
        size_t index = 0, stride = 1;
        for (int v = 0; v < d; ++v) {
            index += static_cast<size_t>(
                         std::distance(categories[v].begin(), categories[v].find(vars[v][i]))) *
                     stride;
            stride *= categories[v].size();
        }
        counts[index] += 1.0;
    }
    std::vector<double> want(cells, 0.0);
    for (const auto& [index, count] : counts) want[index] = count;
    double total = 0.0;
    for (double& cell : want) {
        if (floor >= cell) cell = floor;
        total += cell;
    }
    if (std::isinf(total)) {
        const double largest = *std::max_element(want.begin(), want.end());
        total = 0.0;
        for (double& cell : want) total += cell /= largest;
    }
    for (size_t c = 0; c < cells; ++c) FUZZ_CHECK(SameValue(res.probs[c], want[c] / total));
    double sum = 0.0;
    for (double p : res.probs) {
        FUZZ_CHECK(p >= 0.0 && p <= 1.0);
        sum += p;
    }
    FUZZ_CHECK(std::fabs(sum - 1.0) < 1e-9);
    if (!(floor > 0.0)) {
        // Without a floor every probability is a count over the valid rows.
        for (double p : res.probs) {
            const double count = p * static_cast<double>(valid.size());
            FUZZ_CHECK(std::fabs(count - std::round(count)) < 1e-6);
        }
    }
    return 0;
}
