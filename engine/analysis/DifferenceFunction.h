#pragma once

#include <cstdint>
#include <vector>

namespace quirelle
{

/** The squared-difference function of the pitch search, d[tau] = sum over i < window of
    (x[i] - x[i + tau])^2 for tau = 1 .. maxLag, summed term by term in double precision; x
    holds at least window + maxLag samples. The straightforward form, which the sliding one
    below is measured against. */
void squaredDifferenceReference(const float* x, int window, int maxLag, float* d) noexcept;

/** The squared-difference function of frames that move along one stream of samples, as the
    pitch detector takes them: every few milliseconds a window that overlaps the one before
    by most of its length.

    A term (x[i] - x[i + tau])^2 belongs to the stream position i, whichever frame it is summed
    in. The stream is cut into blocks of sixteen positions on a grid fixed in it, and each
    block's sums at every lag are kept while the block lies in the window, so a frame sums only
    the positions that have entered since the frame before, and then adds up a dozen rows of
    block sums. A block the window ends in is kept half-summed and finished by the next frame;
    only the start of a window that falls between grid lines is summed afresh.

    Nothing is subtracted, so nothing drifts: each block sum is a single-precision run of at
    most sixteen positive terms, the blocks are added in double precision, and d stays within
    a few units in the last place of a float of the reference however long the stream runs,
    silence after a loud passage included. A sample that is not a number spoils the lags it
    enters exactly as in the reference, and only until it leaves the window. Frames that share
    no block with the ones before (after a gap, a reset or a jump back) are summed in full and
    move the grid to their start.

    prepare() is the only call that allocates. */
class SlidingDifference
{
public:
    static constexpr int blockLength = 16;

    void prepare(int window, int maxLag);

    /** Forgets the kept blocks. */
    void reset() noexcept;

    /** d[1 .. maxLag] of the frame x, whose first sample is sample number `start` of the
        stream; x holds window + maxLag samples. Frames of one stream must agree in the samples
        they share. */
    void compute(const float* x, std::int64_t start, float* d) noexcept;

private:
    // Block k's row of sums, summed over its first `positions` positions.
    const float* block(const float* x, std::int64_t start, std::int64_t k, int positions) noexcept;

    int window = 0;
    int maxLag = 0;
    int stride = 0; // lags per row, rounded up to whole vectors
    int slots = 0;
    std::int64_t gridOffset = 0; // block k starts at stream sample gridOffset + k * blockLength
    std::int64_t lastStart = 0;
    std::vector<float> blockSums; // per slot, the sums of its block at every lag, lag 1 first
    std::vector<std::int64_t> blockOfSlot; // the block a slot holds, -1 none
    std::vector<int> positionsSummed;      // how much of its block a slot holds
    std::vector<float> headSums;
    std::vector<const float*> rows;
};

} // namespace quirelle
