// The fixed-chunk loop: every chunk once, bounds independent of the thread
// count, the lowest failing chunk's exception, and a poll that stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Parallel.h"

// The sizes run from 0 to 5000, so chunks of one item, a single chunk larger than all the items,
// and no items at all are each covered.
TEST(Parallel, EveryChunkOnceWithTheSameBoundsForEveryThreadCount) {
    for (std::size_t items : {0u, 1u, 7u, 100u, 1001u}) {
        for (std::size_t size : {0u, 1u, 3u, 64u, 5000u}) {
            const std::size_t chunks = parallel::ChunkCount(items, size);
            std::vector<std::size_t> reference;
            // One thread comes first because its bounds become the reference for the other counts.
            for (int threads : {1, 2, 3, 7}) {
                std::vector<std::size_t> begins(chunks, 0), ends(chunks, 0);
                std::vector<int> seen(items, 0);
                parallel::ForChunks(items, size, threads,
                                    [&](std::size_t c, std::size_t b, std::size_t e) {
                                        begins[c] = b;
                                        ends[c] = e;
                                        // This plain increment is shared between threads, so it
                                        // counts right only while chunks do not overlap. An item
                                        // run twice shows as 2, a missed one as 0.
                                        for (std::size_t i = b; i < e; ++i) ++seen[i];
                                    });
                for (int s : seen) EXPECT_EQ(s, 1);
                std::vector<std::size_t> bounds(begins);
                bounds.insert(bounds.end(), ends.begin(), ends.end());
                if (threads == 1) reference = bounds;
                EXPECT_EQ(bounds, reference) << items << " items, size " << size;
            }
        }
    }
}

TEST(Parallel, ChunkOrderMergeGivesTheSameSumForEveryThreadCount) {
    std::vector<double> x(100000);
    // The terms fall from 1e10 to 1e5, so the rounded sum depends on the order of the additions.
    // Exact equality below therefore needs the same grouping for every thread count.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0 / static_cast<double>(i + 1) * 1e10;
    double reference = 0;
    for (int threads : {1, 2, 3, 7}) {
        std::vector<double> partial(parallel::ChunkCount(x.size(), 999), 0.0);
        parallel::ForChunks(x.size(), 999, threads,
                            [&](std::size_t c, std::size_t b, std::size_t e) {
                                for (std::size_t i = b; i < e; ++i) partial[c] += x[i];
                            });
        // Adding the partial sums by chunk index removes the order in which the threads finished.
        const double sum = std::accumulate(partial.begin(), partial.end(), 0.0);
        if (threads == 1) reference = sum;
        EXPECT_EQ(sum, reference);
    }
}

TEST(Parallel, LowestFailingChunkIsRethrown) {
    for (int threads : {1, 2, 7}) {
        try {
            parallel::ForChunks(50, 1, threads, [](std::size_t c, std::size_t, std::size_t) {
                if (c == 3) throw std::runtime_error("three");
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "three");
        }
    }
}

TEST(Parallel, FalsePollStopsNewChunks) {
    for (int threads : {1, 2, 7}) {
        std::atomic<int> ran{0};
        // A plain int, so the poll must not run on two threads at once. It returns true four times
        // and false from the fifth call on.
        int polls = 0;
        const bool done = parallel::ForChunks(
            1000, 1, threads,
            [&](std::size_t, std::size_t, std::size_t) {
                ++ran;
                // The sleep keeps the chunks from all finishing before the fifth poll.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            [&] { return ++polls < 5; });
        EXPECT_FALSE(done);
        // How many chunks ran by then depends on scheduling, so only stopping short of 1000 is
        // checked.
        EXPECT_LT(ran.load(), 1000);
    }
}
