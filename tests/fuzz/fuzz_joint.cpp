// Joint probability tables: categories, table size and normalisation hold
// for any input, and failures are only the documented ones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
    std::vector<std::vector<double>> vars(d, std::vector<double>(n));
    for (int i = 0; i < n; ++i)
        for (int v = 0; v < d; ++v) vars[v][i] = in.Value();
    static const double kFloors[] = {0.0, -1.0, 0.5, 1.0, 2.0, std::nan("")};
    const double floor = kFloors[in.Byte() % 6];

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
    for (int v = 0; v < d; ++v) {
        std::set<double> distinct;  // std::set compares with <, so -0 and +0 are one key
        for (int i : valid) distinct.insert(vars[v][i]);
        FUZZ_CHECK(res.dims[v] == static_cast<int>(distinct.size()));
        cells *= distinct.size();
    }
    FUZZ_CHECK(res.probs.size() == cells);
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
