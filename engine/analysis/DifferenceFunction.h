#pragma once

namespace quirelle
{

/** The squared-difference function of the pitch search, d[tau] = sum over i < window of
    (x[i] - x[i + tau])^2 for tau = 1 .. maxLag; x holds at least window + maxLag samples.

    The products run in single precision four lags at a time, in short runs of sixteen terms per
    lane that are added up in double precision, so d comes within a few units in the last
    place of a float (a few parts in 10^7) of the double-precision sum. */
void squaredDifference(const float* x, int window, int maxLag, float* d) noexcept;

/** The same function summed term by term in double precision: the reference the fast form is
    measured against. */
void squaredDifferenceReference(const float* x, int window, int maxLag, float* d) noexcept;

} // namespace quirelle
