/*
 * Records what the harmony engine does over time and draws it as one picture.
 * PerformanceTrace::sample appends one frame per call; writePlot later passes the whole trace to
 * draw, which paints in memory, and stores the result as a PNG. Samples must come in rising time
 * order, because each frame is taken to cover the span since the one before it. Notes are MIDI
 * numbers, fractions included, and a negative one means no note. Key shading, lanes and voice bars
 * are built from runs of neighbouring frames with equal content, so a held note becomes one bar.
 */
#include "PerformancePlot.h"

#include "tools/common/ToolError.h"

#include <algorithm>
#include <cmath>
#include <juce_graphics/juce_graphics.h>

namespace quirelle::render
{
using tools::ToolError;

// The time given is the end of the stretch the frame stands for: runsOf starts a frame where the
// previous one ended, and the first at 0.
void PerformanceTrace::sample(const HarmonyEngine& engine, double seconds)
{
    TraceFrame frame;
    frame.seconds = seconds;
    // MIDI counts 12 notes per octave with 440 Hz at 69, so 220 Hz gives 69 - 12 = 57. The pitch
    // must be above zero for the logarithm to be finite.
    if (engine.voiced && engine.pitchHz > 0.0f)
        frame.leadNote = static_cast<float>(69.0 + 12.0 * std::log2(engine.pitchHz / 440.0));

    // A voice's output gain stays up through the singer's breaths, while the voice itself
    // only sings behind the lead and for a short tail: it is drawn while the lead sang within
    // the last tenth of a second.
    if (frame.leadNote >= 0.0f)
        lastVoicedSeconds = seconds;
    // With the lead last heard at 2.00 s, a frame at 2.05 s still shows the voices and one at 2.15
    // s does not.
    const bool voicesSinging = seconds - lastVoicedSeconds < 0.1;

    for (size_t v = 0; v < frame.voiceNotes.size(); ++v)
    {
        // The negated comparison also skips a gain that is not a number.
        if (!(engine.outputs[v].gain > 0.0f) || !voicesSinging)
            continue;
        // A voice without an interval of its own doubles the lead.
        frame.voiceNotes[v] = engine.voices[v].noHarmony
                                  ? frame.leadNote
                                  : static_cast<float>(engine.voices[v].targetNote);
    }

    frame.key = engine.currentKey;
    // Without an active sidechain the frame keeps its default chord instead of whatever the engine
    // still holds.
    if (engine.sidechainActive())
        frame.chord = engine.currentChord;
    recorded.push_back(frame);
}

juce::String keyName(const KeyInfo& key)
{
    // The sign test guards the table index below, since % leaves a negative number negative.
    if (!key.valid || key.pitchClass < 0)
        return "learning...";
    return juce::String(pitchNames[key.pitchClass % 12]) + (key.minor ? " minor" : " major");
}

juce::String chordName(const KeyInfo& chord)
{
    if (!chord.valid || chord.pitchClass < 0)
        return "-";
    return juce::String(pitchNames[chord.pitchClass % 12]) + (chord.minor ? "m" : "");
}

namespace
{
constexpr int imageWidth = 1600;
constexpr int imageHeight = 900;

const juce::Colour paper{0xffffffff};
const juce::Colour ink{0xff202124};
const juce::Colour softInk{0xff5f6368};
const juce::Colour gridLine{0xffe3e5e8};
const juce::Colour octaveLine{0xffb8bcc2};
const juce::Colour scaleRow{0xffeef3fa};
const juce::Colour tonicRow{0xffdce7f5};
const juce::Colour leadColour{0xff202124};
// draw loops over this array and uses the same index into a frame's voiceNotes, so it must not
// grow beyond the voices a frame holds. drawLegend names the three entries by hand and has to
// change with it.
const std::array<juce::Colour, 3> voiceColours{
    {juce::Colour{0xffe8710a}, juce::Colour{0xff1a9e77}, juce::Colour{0xff7b61d9}}};

juce::Font font(float height, bool bold = false)
{
    return juce::Font(height, bold ? juce::Font::bold : juce::Font::plain);
}

// Note 60 gives index 0 and octave 60 / 12 - 1 = 4; note 57 gives index 9 and octave 3. The double
// modulo keeps the index within 0 to 11 for negative numbers too.
juce::String noteLabel(int midi)
{
    return juce::String(pitchNames[((midi % 12) + 12) % 12]) + juce::String(midi / 12 - 1);
}

// Looks the note up by its distance above the tonic, with the natural minor scale for minor keys.
// For pitch class 0 in a minor key on 9, -9 wraps to degree 3, which is in the scale. Adding 12
// before the second modulo is what keeps the index from going negative.
bool inScale(int pitchClass, const KeyInfo& key)
{
    static constexpr bool major[12] = {true,  false, true,  false, true,  true,
                                       false, true,  false, true,  false, true};
    static constexpr bool minor[12] = {true,  false, true, true,  false, true,
                                       false, true,  true, false, true,  false};
    const int degree = ((pitchClass - key.pitchClass) % 12 + 12) % 12;
    return key.minor ? minor[degree] : major[degree];
}

// A run of frames [first, last] sharing one value, spanning time [start, end].
struct Run
{
    size_t first, last;
    double start, end;
};

template <typename Same> std::vector<Run> runsOf(const std::vector<TraceFrame>& frames, Same same)
{
    std::vector<Run> runs;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        const double start = i == 0 ? 0.0 : frames[i - 1].seconds;
        // Compares with the run's latest frame, not its first, so a value that drifts in small
        // enough steps stays in one run.
        if (!runs.empty() && same(frames[runs.back().last], frames[i]))
        {
            runs.back().last = i;
            runs.back().end = frames[i].seconds;
        }
        else
            runs.push_back({i, i, start, frames[i].seconds});
    }
    return runs;
}

// Picks the smallest step that cuts the duration into at most 20 parts: for 30 s, 0.5 and 1 would
// give 60 and 30 parts, so 2 is chosen with 15. Beyond 12000 s the fallback of 1200 applies.
double tickStep(double seconds)
{
    for (double step : {0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0})
        if (seconds / step <= 20.0)
            return step;
    return 1200.0;
}

// The hue goes round the colour circle with the pitch class, and minor keys are paler than major
// ones on the same note. Callers sort out invalid keys first, as a negative pitch class has no
// place on the circle.
juce::Colour laneColour(const KeyInfo& k)
{
    return juce::Colour::fromHSV(static_cast<float>(k.pitchClass) / 12.0f, k.minor ? 0.28f : 0.42f,
                                 0.97f, 1.0f);
}

/** Maps time and pitch to pixels inside the plot area. */
struct Axes
{
    juce::Rectangle<float> area;
    double duration;
    int lowNote, highNote;

    // Divides by duration, which draw keeps at 0.001 or more so that an empty render does not
    // divide by zero.
    float x(double seconds) const
    {
        return area.getX() + static_cast<float>(seconds / duration) * area.getWidth();
    }
    // Both end notes get a full row, hence the + 1: notes 57 to 72 make 16 rows.
    float rowHeight() const
    {
        return area.getHeight() / static_cast<float>(highNote - lowNote + 1);
    }
    // Gives the centre of the note's row, with high notes at the top. The highest note lies half a
    // row below the upper edge, and the lowest half a row above the lower one.
    float y(double note) const
    {
        return area.getY() + static_cast<float>(highNote - note + 0.5) * rowHeight();
    }
};

// Draws the strip for the key or, with `chords`, for the sidechain chords, on the same time scale
// as the plot above it. hadSidechain matters only to the chord strip, which shows a notice instead
// of boxes when there was none.
void drawLane(juce::Graphics& g, const Axes& axes, const std::vector<TraceFrame>& frames, float top,
              float height, const char* name, bool chords, bool hadSidechain)
{
    const juce::Rectangle<float> lane{axes.area.getX(), top, axes.area.getWidth(), height};
    g.setColour(juce::Colour{0xfff6f7f8});
    g.fillRect(lane);

    g.setColour(ink);
    g.setFont(font(15.0f, true));
    g.drawText(name, juce::Rectangle<float>{10.0f, top, axes.area.getX() - 18.0f, height},
               juce::Justification::centredRight);

    if (chords && !hadSidechain)
    {
        g.setColour(softInk);
        g.setFont(font(14.0f));
        g.drawText("no sidechain", lane.reduced(8.0f, 0.0f), juce::Justification::centredLeft);
    }
    else
    {
        const auto value = [chords](const TraceFrame& f) { return chords ? f.chord : f.key; };
        for (const Run& run : runsOf(frames, [&](const TraceFrame&a, const TraceFrame&b)
                                     { return value(a) == value(b); }))
        {
            const KeyInfo k = value(frames[run.first]);
            const float x0 = axes.x(run.start);
            const float x1 = axes.x(run.end);
            // At least one pixel wide, so that a very short run does not vanish.
            const juce::Rectangle<float> box{x0, top + 3.0f, std::max(1.0f, x1 - x0),
                                             height - 6.0f};
            // A stretch without a valid value is labelled in the key strip but left blank in the
            // chord strip, where silence between chords is ordinary.
            if (!k.valid || k.pitchClass < 0)
            {
                if (!chords)
                {
                    g.setColour(softInk);
                    g.setFont(font(13.0f));
                    g.drawText("learning...", box.reduced(6.0f, 0.0f),
                               juce::Justification::centredLeft, true);
                }
                continue;
            }
            g.setColour(laneColour(k));
            g.fillRoundedRectangle(box, 4.0f);
            g.setColour(laneColour(k).darker(0.35f));
            g.drawRoundedRectangle(box, 4.0f, 1.0f);
            g.setColour(ink);
            g.setFont(font(14.0f, true));
            const juce::String text = chords ? chordName(k) : keyName(k);
            // A name that does not fit with 4 pixels to spare on each side is left out rather than
            // cut off; the box colour still marks the change.
            if (g.getCurrentFont().getStringWidthFloat(text) + 8.0f <= box.getWidth())
                g.drawText(text, box, juce::Justification::centred, false);
        }
    }
    g.setColour(octaveLine);
    g.drawRect(lane, 1.0f);
}

// Right-aligned: the total width is measured first, then the items are drawn from left to right
// starting at right - width. The font has to be set before measuring, because the widths come from
// the current font.
void drawLegend(juce::Graphics& g, float right, float top, bool hasKeyShading)
{
    struct Item
    {
        juce::String text;
        juce::Colour colour;
        int kind; // 0 line, 1 bar, 2 swatch
    };
    std::vector<Item> items{{"Lead (sung pitch)", leadColour, 0},
                            {"Voice 1", voiceColours[0], 1},
                            {"Voice 2", voiceColours[1], 1},
                            {"Voice 3", voiceColours[2], 1}};
    if (hasKeyShading)
        items.push_back({"Notes of the key", tonicRow, 2});

    g.setFont(font(15.0f));
    float width = 0.0f;
    // Must equal the advance in the drawing loop below: 34 for the sample, then the text plus 4,
    // then 18, which makes text + 56 in both places.
    for (const Item& item : items)
        width += 34.0f + g.getCurrentFont().getStringWidthFloat(item.text) + 22.0f;

    float x = right - width;
    const float y = top;
    for (const Item& item : items)
    {
        const juce::Rectangle<float> sample{x, y + 5.0f, 28.0f, 12.0f};
        g.setColour(item.colour);
        if (item.kind == 0)
            g.drawLine(sample.getX(), sample.getCentreY(), sample.getRight(), sample.getCentreY(),
                       3.0f);
        else if (item.kind == 1)
            g.fillRoundedRectangle(sample.reduced(0.0f, 2.0f), 2.0f);
        else
        {
            g.fillRect(sample);
            g.setColour(octaveLine);
            g.drawRect(sample, 1.0f);
        }
        x += 34.0f;
        g.setColour(ink);
        const float textWidth = g.getCurrentFont().getStringWidthFloat(item.text) + 4.0f;
        g.drawText(item.text, juce::Rectangle<float>{x, y, textWidth, 22.0f},
                   juce::Justification::centredLeft, false);
        x += textWidth + 18.0f;
    }
}

// Paints from back to front: key shading, grid, voice bars, lead curve, then frame, lanes and
// legend. Reordering these steps would hide one layer under another, as the shading fills whole
// rows.
juce::Image draw(const PerformanceTrace& trace, const PlotLabels& labels)
{
    const auto& frames = trace.frames();
    juce::Image image(juce::Image::RGB, imageWidth, imageHeight, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    g.fillAll(paper);

    // Pitch range: every note sung or voiced, with a note of room on both sides.
    float low = 1000.0f, high = -1000.0f;
    // low and high start crossed over, so they stay that way when no frame holds a note, and the
    // default range of 57 to 72 is kept.
    for (const TraceFrame& f : frames)
    {
        if (f.leadNote >= 0.0f)
        {
            low = std::min(low, f.leadNote);
            high = std::max(high, f.leadNote);
        }
        for (float n : f.voiceNotes)
            if (n >= 0.0f)
            {
                low = std::min(low, n);
                high = std::max(high, n);
            }
    }
    int lowNote = 57, highNote = 72;
    if (low <= high)
    {
        lowNote = static_cast<int>(std::floor(low)) - 1;
        highNote = static_cast<int>(std::ceil(high)) + 1;
        // Widens a narrow range to 12 semitones so that a nearly steady tune is not blown up.
        // Notes from 60.2 to 62.7 give 59 to 64, which is 7 short; 3 go below and 4 above, making
        // 56 to 68.
        const int missing = 12 - (highNote - lowNote);
        if (missing > 0)
        {
            lowNote -= missing / 2;
            highNote += missing - missing / 2;
        }
    }

    const Axes axes{juce::Rectangle<float>{78.0f, 96.0f, imageWidth - 78.0f - 28.0f,
                                           imageHeight - 96.0f - 150.0f},
                    std::max(labels.durationSeconds, 0.001), lowNote, highNote};
    const float rowH = axes.rowHeight();

    // Title and what was rendered.
    g.setColour(ink);
    g.setFont(font(26.0f, true));
    g.drawText(labels.title, juce::Rectangle<float>{24.0f, 14.0f, imageWidth - 48.0f, 34.0f},
               juce::Justification::centredLeft, true);
    g.setColour(softInk);
    g.setFont(font(15.0f));
    g.drawText(labels.subtitle, juce::Rectangle<float>{24.0f, 48.0f, imageWidth - 48.0f, 20.0f},
               juce::Justification::centredLeft, true);

    // Rows of the key in force, tonic darkest.
    bool keyShown = false;
    // One rectangle per scale note and run, so the shading follows the key when it changes during
    // the piece.
    for (const Run& run :
         runsOf(frames, [](const TraceFrame&a, const TraceFrame&b) { return a.key == b.key; }))
    {
        const KeyInfo k = frames[run.first].key;
        if (!k.valid || k.pitchClass < 0)
            continue;
        keyShown = true;
        for (int n = lowNote; n <= highNote; ++n)
        {
            if (!inScale(n % 12, k))
                continue;
            g.setColour(n % 12 == k.pitchClass ? tonicRow : scaleRow);
            g.fillRect(juce::Rectangle<float>{axes.x(run.start), axes.y(n) - rowH * 0.5f,
                                              axes.x(run.end) - axes.x(run.start), rowH});
        }
    }

    // Pitch grid with note names; every row named when there is room, else the white keys.
    const bool nameEveryRow = rowH >= 15.0f;
    for (int n = lowNote; n <= highNote; ++n)
    {
        // The line runs along the lower edge of the row, so the darker octave line sits just below
        // each note divisible by 12.
        const float yLine = axes.y(n) + rowH * 0.5f;
        g.setColour(n % 12 == 0 ? octaveLine : gridLine);
        g.drawHorizontalLine(static_cast<int>(yLine), axes.area.getX(), axes.area.getRight());

        static constexpr bool black[12] = {false, true,  false, true,  false, false,
                                           true,  false, true,  false, true,  false};
        if (nameEveryRow || !black[n % 12])
        {
            g.setColour(n % 12 == 0 ? ink : softInk);
            g.setFont(font(std::min(14.0f, std::max(10.0f, rowH * 0.8f)), n % 12 == 0));
            g.drawText(
                noteLabel(n),
                juce::Rectangle<float>{8.0f, axes.y(n) - 10.0f, axes.area.getX() - 16.0f, 20.0f},
                juce::Justification::centredRight, false);
        }
    }

    // Time grid through the plot and the lanes, labelled below them.
    const float lanesTop = axes.area.getBottom() + 14.0f;
    // The lanes are fitted into the 150 pixels under the plot: the first starts at 764, the second
    // at 802 after a gap of 4, and the time axis lies at 848, leaving room for its labels.
    const float laneHeight = 34.0f;
    const float axisY = lanesTop + 2.0f * laneHeight + 16.0f;
    const double step = tickStep(axes.duration);
    // The small allowance keeps the last tick when the duration falls a rounding error short of a
    // whole step.
    for (double t = 0.0; t <= axes.duration + 1e-9; t += step)
    {
        const float x = axes.x(t);
        g.setColour(gridLine);
        g.drawVerticalLine(static_cast<int>(x), axes.area.getY(), axes.area.getBottom());
        g.setColour(softInk);
        g.drawVerticalLine(static_cast<int>(x), axisY - 6.0f, axisY);
        g.setFont(font(13.0f));
        // Only the half-second step needs a decimal.
        const juce::String text = juce::String(t, step < 1.0 ? 1 : 0) + " s";
        g.drawText(text, juce::Rectangle<float>{x - 40.0f, axisY + 2.0f, 80.0f, 18.0f},
                   juce::Justification::centred, false);
    }
    g.setColour(softInk);
    g.drawHorizontalLine(static_cast<int>(axisY), axes.area.getX(), axes.area.getRight());
    g.setFont(font(14.0f));
    g.drawText("time",
               juce::Rectangle<float>{axes.area.getRight() - 120.0f, axisY + 20.0f, 120.0f, 18.0f},
               juce::Justification::centredRight, false);

    // Harmony voices as piano-roll bars, side by side within the row so that voices on the
    // same note stay visible.
    g.saveState();
    // Keeps bars and thick strokes near the edges from spilling over the note names. It has to be
    // undone by restoreState before the lanes and the legend, which lie outside this region and
    // would otherwise not appear.
    g.reduceClipRegion(axes.area.toNearestInt());
    const float barHeight = std::max(3.0f, rowH * 0.26f);
    for (size_t v = 0; v < voiceColours.size(); ++v)
    {
        // Places voice 0 above the centre of the row, voice 1 on it and voice 2 below. The three
        // bars together span 3.2 bar heights, about 0.83 of a row, unless the 3 pixel minimum
        // applies in thin rows.
        const float offset = (static_cast<float>(v) - 1.0f) * barHeight * 1.1f;
        const auto sameNote = [v](const TraceFrame& a, const TraceFrame& b)
        {
            const float na = a.voiceNotes[v], nb = b.voiceNotes[v];
            // The sign test keeps silence and sound in separate runs. The tolerance of 0.02
            // semitones matters for a voice that doubles the lead, because its note follows the
            // sung pitch and is seldom exactly equal from frame to frame.
            return (na < 0.0f) == (nb < 0.0f) && std::abs(na - nb) < 0.02f;
        };
        for (const Run& run : runsOf(frames, sameNote))
        {
            const float note = frames[run.first].voiceNotes[v];
            if (note < 0.0f)
                continue;
            const float x0 = axes.x(run.start);
            const float x1 = axes.x(run.end);
            const juce::Rectangle<float> bar{x0, axes.y(note) + offset - barHeight * 0.5f,
                                             std::max(1.0f, x1 - x0), barHeight};
            g.setColour(voiceColours[v].withAlpha(0.85f));
            g.fillRoundedRectangle(bar, std::min(2.0f, barHeight * 0.4f));
        }
    }

    // The lead's pitch curve on top, broken where the singer breathes or leaps.
    juce::Path lead;
    bool drawing = false;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        const float n = frames[i].leadNote;
        if (n < 0.0f)
        {
            drawing = false;
            continue;
        }
        const juce::Point<float> p{axes.x(frames[i].seconds), axes.y(n)};
        // drawing is true only if the previous frame had a note, so frames[i - 1] exists and its
        // pitch is real. A step from 60 to 62 is joined, while one from 60 to 63 starts a new
        // piece of curve.
        if (drawing && std::abs(n - frames[i - 1].leadNote) < 2.5f)
            lead.lineTo(p);
        else
            lead.startNewSubPath(p);
        drawing = true;
    }
    // A wider, nearly white stroke goes under the dark one, so the curve stays readable where it
    // crosses the voice bars.
    g.setColour(paper.withAlpha(0.8f));
    g.strokePath(lead, juce::PathStrokeType(5.0f, juce::PathStrokeType::curved,
                                            juce::PathStrokeType::rounded));
    g.setColour(leadColour);
    g.strokePath(lead, juce::PathStrokeType(2.2f, juce::PathStrokeType::curved,
                                            juce::PathStrokeType::rounded));
    g.restoreState();

    g.setColour(octaveLine);
    g.drawRect(axes.area, 1.0f);

    drawLane(g, axes, frames, lanesTop, laneHeight, "Key", false, labels.hadSidechain);
    drawLane(g, axes, frames, lanesTop + laneHeight + 4.0f, laneHeight, "Chords", true,
             labels.hadSidechain);

    // Sits in the strip above the plot area, which begins at 96. The key swatch is listed only if
    // at least one valid key was shaded.
    drawLegend(g, axes.area.getRight(), 64.0f, keyShown);
    return image;
}
} // namespace

// Draws the picture before touching the disk and replaces the target only once the file is
// complete, so a failure while writing leaves an earlier picture as it was.
void writePlot(const PerformanceTrace& trace, const PlotLabels& labels, const juce::File& target)
{
    const std::string name = "'" + target.getFullPathName().toStdString() + "'";
    const juce::Image image = draw(trace, labels);

    // The temporary file sits beside the target, so the final step can be a move within one
    // folder. Its destructor deletes it if an exception is thrown before that.
    juce::TemporaryFile temp(target, juce::TemporaryFile::useHiddenFile);
    {
        // The inner scope closes the stream before the move; an open file cannot be replaced on
        // every platform.
        juce::FileOutputStream stream(temp.getFile());
        juce::PNGImageFormat png;
        if (!stream.openedOk() || !png.writeImageToStream(image, stream))
            throw ToolError("cannot write the plot " + name);
        // The stream buffers its output, so a full disk may show up only when the last bytes are
        // flushed. The status therefore has to be read after the flush.
        stream.flush();
        if (stream.getStatus().failed())
            throw ToolError("writing the plot " + name + " failed (is the disk full?)");
    }
    if (!temp.overwriteTargetFileWithTemporary())
        throw ToolError("cannot move the finished plot into place at " + name);
}

} // namespace quirelle::render
