// Polygon contiguity from shared vertices and shared edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "Contiguity.h"

using Contiguity::Contact;
using Contiguity::Lists;
using Contiguity::Neighbours;
using Contiguity::Ring;
using Contiguity::Status;

namespace {

using Sets = std::vector<std::vector<int>>;

// Rings kept as column-major matrices, as R holds them.
struct Shapes {
    std::vector<std::vector<double>> store;
    std::vector<Ring> rings;

    // A closed ring through the points (x0, y0), (x1, y1), ...
    void Add(int feature, const std::vector<double>& points, bool close = true) {
        std::vector<double> x, y;
        for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
            x.push_back(points[i]);
            y.push_back(points[i + 1]);
        }
        if (close) {
            x.push_back(x.front());
            y.push_back(y.front());
        }
        std::vector<double> xy = x;
        xy.insert(xy.end(), y.begin(), y.end());
        store.push_back(xy);
        rings.push_back({nullptr, x.size(), x.size(), feature});
    }
    // A unit square with lower left corner (x, y).
    void Square(int feature, double x, double y) {
        Add(feature, {x, y, x + 1, y, x + 1, y + 1, x, y + 1});
    }
    Sets Run(int features, Contact contact, int threads = 1) {
        for (std::size_t r = 0; r < rings.size(); ++r) rings[r].xy = store[r].data();
        Lists lists;
        EXPECT_EQ(Neighbours(rings, features, contact, lists, threads), Status::kDone);
        Sets out(static_cast<std::size_t>(features));
        for (int f = 0; f < features; ++f)
            for (std::size_t p = lists.first[f]; p < lists.first[f + 1]; ++p)
                out[f].push_back(lists.to[p]);
        return out;
    }
};

}  // namespace

TEST(Contiguity, GridOfSquares) {
    // 3 x 3 squares numbered row by row: queen finds the diagonals too.
    Shapes s;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) s.Square(r * 3 + c, c, r);
    EXPECT_EQ(s.Run(9, Contact::kRook), (Sets{{1, 3},
                                              {0, 2, 4},
                                              {1, 5},
                                              {0, 4, 6},
                                              {1, 3, 5, 7},
                                              {2, 4, 8},
                                              {3, 7},
                                              {4, 6, 8},
                                              {5, 7}}));
    EXPECT_EQ(s.Run(9, Contact::kQueen), (Sets{{1, 3, 4},
                                               {0, 2, 3, 4, 5},
                                               {1, 4, 5},
                                               {0, 1, 4, 6, 7},
                                               {0, 1, 2, 3, 5, 6, 7, 8},
                                               {1, 2, 4, 7, 8},
                                               {3, 4, 7},
                                               {3, 4, 5, 6, 8},
                                               {4, 5, 7}}));
}

TEST(Contiguity, HolesPartsAndNearMisses) {
    Shapes s;
    // 0: a square with a square hole, which 1 fills.
    s.Add(0, {0, 0, 4, 0, 4, 4, 0, 4});
    s.Add(0, {1, 1, 1, 3, 3, 3, 3, 1});
    s.Add(1, {1, 1, 3, 1, 3, 3, 1, 3});
    // 2: two parts, one touching 0's outer corner (4, 4) only, one far away
    // touching 3 along an edge digitised in the other direction, without
    // repeating its first vertex.
    s.Add(2, {4, 4, 5, 4, 5, 5, 4, 5});
    s.Add(2, {10, 0, 11, 0, 11, 1, 10, 1}, false);
    s.Add(3, {11, 1, 11, 0, 12, 0, 12, 1});
    // 4: its edge runs along 0's right side, but no vertex is shared.
    s.Add(4, {4, 0.5, 5, 0.5, 5, 1.5, 4, 1.5});
    // 5: touches 3 at (12, 1) and (12, 0) from the right with -0 for a zero.
    s.Add(5, {12, -0.0, 13, 0, 13, 1, 12, 1});
    EXPECT_EQ(s.Run(6, Contact::kQueen), (Sets{{1, 2}, {0}, {0, 3}, {2, 5}, {}, {3}}));
    EXPECT_EQ(s.Run(6, Contact::kRook), (Sets{{1}, {0}, {3}, {2, 5}, {}, {3}}));
    // Rings of features outside the range are left out.
    EXPECT_EQ(s.Run(2, Contact::kQueen), (Sets{{1}, {0}}));
}

TEST(Contiguity, CoordinatesMustBeFinite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf}) {
        const std::vector<double> xy = {0, 1, bad, 0, 0, 1, 1, 0};
        Lists lists;
        EXPECT_EQ(Neighbours({{xy.data(), 4, 4, 0}}, 1, Contact::kQueen, lists),
                  Status::kNotFinite);
        EXPECT_TRUE(lists.to.empty());
    }
    Lists none;
    EXPECT_EQ(Neighbours({}, 0, Contact::kRook, none), Status::kDone);
    EXPECT_EQ(none.first, std::vector<std::size_t>{0});
}

TEST(Contiguity, EveryThreadCountFindsTheSameLists) {
    // 230 x 230 squares numbered in a random order, some shifted half a unit
    // (touching their row's neighbours along part of an edge only), some with
    // a second part over a neighbour's: enough vertices for the sorts to run
    // on threads.
    const int side = 230, n = side * side;
    std::mt19937 rng(17);
    std::vector<int> number(n);
    std::iota(number.begin(), number.end(), 0);
    std::shuffle(number.begin(), number.end(), rng);
    Shapes s;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            const int f = number[r * side + c];
            s.Square(f, c, r + (rng() % 13 == 0 ? 0.5 : 0.0));
            if (rng() % 17 == 0) s.Square(f, c + 1, r);
        }
    for (Contact contact : {Contact::kQueen, Contact::kRook}) {
        const Sets one = s.Run(n, contact, 1);
        for (int threads : {2, 3, 7})
            EXPECT_TRUE(s.Run(n, contact, threads) == one) << threads << " threads";
    }
}
