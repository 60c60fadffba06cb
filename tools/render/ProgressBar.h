#pragma once

#include <ostream>

namespace quirelle::render
{

/** A one-line progress bar redrawn in place with carriage returns, for example
    "rendering [##########..........]  50%   8.5 / 17.0 s". It redraws only when the shown
    percentage changes and ends its line when finished. */
class ProgressBar
{
public:
    /** `eraseable`: the stream is a terminal, so the bar can be wiped before other output. */
    ProgressBar(std::ostream& stream, double totalSeconds, bool eraseable);

    void update(double doneSeconds);

    /** Wipes the bar off a terminal line so that a line of other output can be printed; the
        next update draws it again. Does nothing on a stream that is not a terminal. */
    void erase();

    /** Draws 100% and ends the line. */
    void finish();

private:
    void draw(double doneSeconds);

    std::ostream& out;
    double total;
    bool canErase;
    int shownPercent = -1;
};

/** True when standard error is a terminal. */
bool stderrIsTerminal();

} // namespace quirelle::render
