/*
 * Turns seconds of finished work into a text bar on one line of a stream. update() decides whether
 * the percentage has moved enough to redraw; draw() writes the line and records the percentage
 * shown. That record, -1 while no bar stands on the line, also steers erase() and finish().
 */
#include "ProgressBar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace quirelle::render
{
namespace
{
constexpr int barWidth = 30;
constexpr int lineWidth = 70; // longer than any drawn line, for wiping it
} // namespace

ProgressBar::ProgressBar(std::ostream& stream, double totalSeconds, bool eraseable)
    : out(stream), total(totalSeconds), canErase(eraseable)
{
}

void ProgressBar::update(double doneSeconds)
{
    const double fraction = total > 0.0 ? std::clamp(doneSeconds / total, 0.0, 1.0) : 1.0;
    const int percent = static_cast<int>(std::floor(fraction * 100.0));
    // A terminal shows every percent; a log file gets a step every ten.
    const int step = canErase ? 1 : 10;
    // In a log, 57% and 59% share step 5 and 60% draws again. The test for -1 is needed because -1
    // / 10 is 0, which would pass for the step of 0 to 9%.
    if (shownPercent < 0 || percent / step != shownPercent / step)
        draw(doneSeconds);
}

void ProgressBar::erase()
{
    if (!canErase || shownPercent < 0)
        return;
    out << '\r' << std::string(lineWidth, ' ') << '\r' << std::flush;
    shownPercent = -1;
}

void ProgressBar::finish()
{
    // Skipped at 100 so that a log does not get the full bar twice.
    if (shownPercent != 100)
        draw(total);
    out << '\n' << std::flush;
}

void ProgressBar::draw(double doneSeconds)
{
    // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow.
    const double done = std::clamp(doneSeconds, 0.0, std::max(total, 0.0));
    const double fraction = total > 0.0 ? done / total : 1.0;
    const int percent = static_cast<int>(std::floor(fraction * 100.0));
    const int filled = static_cast<int>(std::floor(fraction * barWidth));

    char times[48];
    std::snprintf(times, sizeof times, "%6.1f / %.1f s", done, total);
    char percentText[8];
    std::snprintf(percentText, sizeof percentText, "%3d%%", percent);
    out << "\rrendering [" << std::string(static_cast<size_t>(filled), '#')
        << std::string(static_cast<size_t>(barWidth - filled), '.') << "] " << percentText << ' '
        << times << std::flush;
    shownPercent = percent;
}

bool stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

} // namespace quirelle::render
