#include "KeyDetector.h"

namespace quirelle
{

const double majorProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
const double minorProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

double correlation(const double*, const double*) noexcept { return 0.0; }

KeyMatch matchKey(const double*) noexcept { return {}; }

void KeyDetector::reset() noexcept
{
    for (double& h : histogram)
        h = 0.0;
    totalSeconds = 0.0;
    holdSeconds = 0.0;
    key = KeyInfo{};
}

void KeyDetector::observe(int, double) noexcept {}

void KeyDetector::update(double) noexcept {}

} // namespace quirelle
