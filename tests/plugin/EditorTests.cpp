// The plug-in window: the status line built from the published status, the layout of the
// label and the generic controls, and the real window under a display, with a screenshot.

#include "plugin/QuirelleEditor.h"
#include "plugin/QuirelleProcessor.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <locale>
#include <string>
#include <thread>
#include <vector>

namespace juce
{
// The framework's Linux message pump. The build leaves modal loops out, which removes
// MessageManager::runDispatchLoopUntil, so the tests pump the queue themselves.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace quirelle
{
namespace
{

// Starts from a default StatusReading and overwrites the nine fields passed in. The arguments are
// positional and several neighbours share a type, so the compiler won't notice two swapped flags;
// -1 as key or chord stands for no pitch class.
StatusReading reading(int key, bool keyMinor, bool keyValid, int chord, bool chordMinor,
                      bool chordValid, bool followSinger, bool sidechainActive, float lagMs)
{
    StatusReading r;
    r.keyPitchClass = key;
    r.keyMinor = keyMinor;
    r.keyValid = keyValid;
    r.chordRoot = chord;
    r.chordMinor = chordMinor;
    r.chordValid = chordValid;
    r.followSinger = followSinger;
    r.sidechainActive = sidechainActive;
    r.lagMs = lagMs;
    return r;
}

// --- The status line -----------------------------------------------------------------------

struct LineCase
{
    const char* name;
    StatusReading reading;
    const char* line;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. Failure messages then show the row's name instead of a dump of its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Samples times 1000 ms per second over the rate: 1000 * 1000 / 48000 = 20.8333 ms. The division
// is done in double and then narrowed to float, the type the lag is passed in.
const float lagOf1000SamplesAt48k = static_cast<float>(1000.0 * 1000.0 / 48000.0);

const LineCase lineCases[] = {
    {"NothingPublishedYet", StatusReading{},
     "Key: learning...   (no sidechain)   Tuning: follow singer   0 ms"},
    {"MinorKeyActiveSidechainGrid",
     reading(9, true, true, 0, false, true, false, true, lagOf1000SamplesAt48k),
     "Key: A minor   Chord: C   Tuning: grid   20.8333 ms"},
    {"ChordNotYetKnown", reading(4, false, true, -1, false, false, true, true, 0.0f),
     "Key: E major   Chord: -   Tuning: follow singer   0 ms"},
    {"InvalidKeyIgnoresItsOtherFields", reading(4, true, false, -1, false, false, true, false, 0.0f),
     "Key: learning...   (no sidechain)   Tuning: follow singer   0 ms"},
    {"ValidFlagWithoutPitchClass", reading(-1, true, true, -1, false, false, true, false, 0.0f),
     "Key: learning...   (no sidechain)   Tuning: follow singer   0 ms"},
    {"StoredChordHiddenWithoutSidechain", reading(2, false, true, 7, true, true, true, false, 0.0f),
     "Key: D major   (no sidechain)   Tuning: follow singer   0 ms"},
    {"StaleChordRootWithoutValidFlag", reading(2, false, true, 7, true, false, false, true, 0.0f),
     "Key: D major   Chord: -   Tuning: grid   0 ms"},
    {"ValidChordFlagWithoutRoot", reading(2, false, true, -1, true, true, false, true, 0.0f),
     "Key: D major   Chord: -   Tuning: grid   0 ms"},
    {"MinorChordOnFSharp", reading(6, true, true, 6, true, true, false, true, 25.0f),
     "Key: F# minor   Chord: F#m   Tuning: grid   25 ms"},
    {"MajorChordOnBFlat", reading(3, false, true, 10, false, true, false, true, 12.5f),
     "Key: Eb major   Chord: Bb   Tuning: grid   12.5 ms"},
    {"PitchClassBeyondTheOctaveWraps", reading(14, false, true, 23, true, true, true, true, 0.0f),
     "Key: D major   Chord: Bm   Tuning: follow singer   0 ms"},
    {"LagAsPublishedFloat", reading(11, false, true, -1, false, false, true, false, 20.833334f),
     "Key: B major   (no sidechain)   Tuning: follow singer   20.8333 ms"},
    {"TinyLagInScientificNotation", reading(0, false, true, -1, false, false, true, false, 5.0e-5f),
     "Key: C major   (no sidechain)   Tuning: follow singer   5e-05 ms"},
};

class StatusLine : public testing::TestWithParam<LineCase>
{
};

TEST_P(StatusLine, ReadsAsPublished)
{
    EXPECT_EQ(formatStatusLine(GetParam().reading).toStdString(), std::string(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(Table, StatusLine, testing::ValuesIn(lineCases),
                         [](const testing::TestParamInfo<LineCase>& tested) {
                             // The row name becomes part of the test's name, so it must be unique
                             // in the table and hold just letters, digits or underscores.
                             return std::string(tested.param.name);
                         });

/** Compiles the German locale from the system's locale sources into a folder of this test
    run and points the C library at it (LOCPATH), for machines where no comma locale is
    installed. False when the sources or localedef are missing. */
bool compileGermanLocale()
{
    const juce::File sources("/usr/share/i18n/locales/de_DE");
    if (!sources.existsAsFile())
        return false;
    const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getChildFile("quirelle-editor-locales");
    // A folder left by an earlier run is used again, which saves running localedef each time.
    if (!folder.getChildFile("de_DE.UTF-8").isDirectory())
    {
        folder.createDirectory();
        juce::ChildProcess localedef;
        // The output argument is a full path, so localedef writes to that folder and needs no
        // rights over the system's locale archive. The wait is limited to 60000 ms, one minute.
        if (!localedef.start(juce::StringArray{"localedef", "-i", "de_DE", "-f", "UTF-8",
                                               folder.getChildFile("de_DE.UTF-8").getFullPathName()}) ||
            !localedef.waitForProcessToFinish(60000))
            return false;
    }
    // The variable stays set for the rest of the process. That lets the C library find the
    // compiled locale, and it also tells findDecimalCommaLocale that compiling has been tried.
    return setenv("LOCPATH", folder.getFullPathName().toRawUTF8(), 1) == 0;
}

/** A locale whose decimal separator is a comma, or an empty name if there is none. */
std::string findDecimalCommaLocale()
{
    // Passing nullptr queries the locale without changing it. The text is copied because later
    // setlocale calls may overwrite the buffer it points to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::string found;
    // The same locale goes by different spellings on different systems, so several are tried in
    // turn.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"})
    {
        if (std::setlocale(LC_ALL, name) == nullptr)
            continue;
        char text[16];
        // A locale that loads is not yet proof of a comma, so 1.5 is printed and the result has to
        // read "1,5" before the name is accepted.
        std::snprintf(text, sizeof(text), "%.1f", 1.5);
        if (std::string(text) == "1,5")
        {
            found = name;
            break;
        }
    }
    // Restored before compiling or returning, so the search leaves the process locale as it found
    // it.
    std::setlocale(LC_ALL, previous.c_str());
    // Recurses at most once: a successful compile has set LOCPATH, so the second pass fails this
    // condition and returns whatever it found. A LOCPATH set from outside also rules out
    // compiling.
    if (found.empty() && std::getenv("LOCPATH") == nullptr && compileGermanLocale())
        return findDecimalCommaLocale();
    return found;
}

/** Switches the C locale, and optionally the global C++ locale too, while it lives. */
class ScopedLocale
{
public:
    // Both previous locales are captured in the initialiser list, before the body changes either.
    // The name must be one the system can load, since std::locale throws on an unknown name.
    ScopedLocale(const std::string& name, bool cppToo)
        : previousCpp(std::locale()), previousC(std::setlocale(LC_ALL, nullptr))
    {
        if (cppToo)
            std::locale::global(std::locale(name.c_str())); // sets the C locale as well
        else
            std::setlocale(LC_ALL, name.c_str());
    }

    // The order matters: setting a named global C++ locale sets the C locale too, so the C locale
    // is restored last and ends up exactly as it was.
    ~ScopedLocale()
    {
        std::locale::global(previousCpp);
        std::setlocale(LC_ALL, previousC.c_str());
    }

private:
    std::locale previousCpp;
    std::string previousC;
};

// Runs the whole table under a comma locale. Number formatting that followed the locale would turn
// 20.8333 into 20,8333 and fail the rows with a fractional lag.
TEST(StatusLineLocale, LagKeepsAFullStopUnderADecimalCommaLocale)
{
    const std::string name = findDecimalCommaLocale();
    if (name.empty())
        GTEST_SKIP() << "no locale with a decimal comma is installed or can be compiled";

    // First the C locale alone, then the global C++ locale as well, as some hosts set it.
    for (const bool cppToo : {false, true})
    {
        // Lives for one pass of the loop, so the second pass starts from the original locales and
        // not from those of the first.
        ScopedLocale locale(name, cppToo);
        for (const LineCase& c : lineCases)
            EXPECT_EQ(formatStatusLine(c.reading).toStdString(), std::string(c.line))
                << c.name << " under " << name << (cppToo ? " (C and C++)" : " (C)");
    }
}

// --- The editor without a window -----------------------------------------------------------

TEST(EditorLayout, LabelOverGenericControlsAtTheFixedSize)
{
    // Declared before the editor so that it is destroyed after it; the other editor tests keep the
    // same order.
    QuirelleProcessor processor;
    QuirelleEditor editor(processor);

    EXPECT_EQ(editor.getWidth(), 460);
    EXPECT_EQ(editor.getHeight(), 420);
    EXPECT_FALSE(editor.isResizable());
    // The strip is 34 high. The label keeps 10 free at each side and 4 above and below, which
    // gives 460 - 20 = 440 by 34 - 8 = 26; the controls get the remaining 420 - 34 = 386.
    EXPECT_EQ(editor.getStatusLabel().getBounds(), juce::Rectangle<int>(10, 4, 440, 26));
    EXPECT_EQ(editor.getGenericEditor().getBounds(), juce::Rectangle<int>(0, 34, 460, 386));
    EXPECT_TRUE(editor.getStatusLabel().isVisible());
    EXPECT_TRUE(editor.getGenericEditor().isVisible());
}

// An editor size, with the bounds its two children should then have in the editor's coordinates.
struct SizeCase
{
    int width, height;
    juce::Rectangle<int> label, controls;
};

TEST(EditorLayout, StripShrinksBelowItsHeightAndNothingGoesNegative)
{
    QuirelleProcessor processor;
    QuirelleEditor editor(processor);

    // The strip takes the smaller of 34 and the height, and the label is 8 less, stopping at 0:
    // height 30 gives 22, while height 5 would give -3 and yields 0. Width 12 likewise gives 0
    // instead of -8. The label's origin stays at 10, 4 even where that lies outside the editor.
    const SizeCase cases[] = {
        {460, 420, {10, 4, 440, 26}, {0, 34, 460, 386}},
        {460, 34, {10, 4, 440, 26}, {0, 34, 460, 0}},
        {460, 30, {10, 4, 440, 22}, {0, 30, 460, 0}},
        {300, 8, {10, 4, 280, 0}, {0, 8, 300, 0}},
        {300, 5, {10, 4, 280, 0}, {0, 5, 300, 0}},
        {12, 0, {10, 4, 0, 0}, {0, 0, 12, 0}},
        {600, 500, {10, 4, 580, 26}, {0, 34, 600, 466}},
    };
    for (const SizeCase& c : cases)
    {
        // Lays the children out synchronously, so the bounds can be read straight away without a
        // message loop.
        editor.setSize(c.width, c.height);
        EXPECT_EQ(editor.getStatusLabel().getBounds(), c.label) << c.width << " x " << c.height;
        EXPECT_EQ(editor.getGenericEditor().getBounds(), c.controls) << c.width << " x " << c.height;
    }
}

TEST(EditorStatus, LabelIsEmptyUntilTheFirstTickThenShowsTheProcessorStatus)
{
    QuirelleProcessor processor;
    QuirelleEditor editor(processor);
    const juce::Label& label = editor.getStatusLabel();

    EXPECT_TRUE(label.getText().isEmpty());
    EXPECT_EQ(label.getJustificationType(), juce::Justification(juce::Justification::centredLeft));
    EXPECT_FLOAT_EQ(label.getFont().getHeight(), 15.0f);

    // Called by hand because no message loop runs in this test, so the timer cannot fire between
    // the checks.
    editor.timerCallback();
    EXPECT_EQ(label.getText(), "Key: learning...   (no sidechain)   Tuning: follow singer   0 ms");

    // Written straight into the processor's status, with no audio processed. The chord's minor
    // flag keeps its initial value, and the line expected below reads a plain C.
    processor.status.keyPitchClass = 9;
    processor.status.keyMinor = true;
    processor.status.keyValid = true;
    processor.status.chordRoot = 0;
    processor.status.chordValid = true;
    processor.status.sidechainActive = true;
    processor.status.followSinger = false;
    processor.status.lagMs = lagOf1000SamplesAt48k;
    EXPECT_EQ(label.getText(), "Key: learning...   (no sidechain)   Tuning: follow singer   0 ms")
        << "the line changes only on a tick";
    editor.timerCallback();
    EXPECT_EQ(label.getText(), "Key: A minor   Chord: C   Tuning: grid   20.8333 ms");
}

// --- The real window -----------------------------------------------------------------------

/** A bare X server without a window manager lacks some atoms that the framework sets on a new
    window, and Xlib's default error handler then ends the process. The framework installs a
    forgiving handler only in its own standalone applications; the test installs the same. */
void tolerateXErrors()
{
    using Handler = int (*)(void* display, void* event);
    using SetHandler = Handler (*)(Handler);
    // A static initialised by a lambda, so repeated calls install the handler once per process. If
    // the library or the symbol is missing, the default handler simply stays in place.
    static const bool installed = [] {
        // Loading by name at run time avoids linking against Xlib. If the library is already
        // loaded, dlopen returns that same instance, so the handler covers its other users in the
        // process as well.
        void* x11 = dlopen("libX11.so.6", RTLD_LAZY);
        if (x11 == nullptr)
            return false;
        auto setHandler = reinterpret_cast<SetHandler>(dlsym(x11, "XSetErrorHandler"));
        if (setHandler == nullptr)
            return false;
        // A lambda without captures converts to the plain function pointer Xlib expects. Xlib
        // ignores the returned value; what counts is that the handler returns instead of exiting.
        setHandler([](void*, void*) { return 0; });
        return true;
    }();
    (void) installed;
}

// An unset or empty DISPLAY settles the answer at once. A set one may still name a server that
// cannot be reached, so the framework must also report a primary display.
bool haveDisplay()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return false;
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

/** Dispatches the message queue for `milliseconds`, as the host's message loop would. */
void pumpMessages(int milliseconds)
{
    const auto end = juce::Time::currentTimeMillis() + milliseconds;
    // With `true` the dispatch call returns false on an empty queue instead of blocking past the
    // deadline; the 1 ms sleep keeps the loop from spinning. A slow message can still make it
    // overrun.
    while (juce::Time::currentTimeMillis() < end)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
}

// Takes the value in the parameter's own units and converts it to the 0..1 range the host
// interface uses. The id must exist, because the pointer is used unchecked.
void setParameter(QuirelleProcessor& p, const char* id, float realValue)
{
    auto* parameter = p.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(realValue));
}

/** Names of the generic editor's parameter rows, top to bottom. */
juce::StringArray parameterRowNames(const juce::Component& editor)
{
    // Serves as a filter: the tree holds other labels too, such as the status line, and those must
    // not count as rows.
    static const juce::StringArray names{"Singers On", "Singers",  "Voicing",
                                         "Blend",      "Width",    "Character",
                                         "Humanize",   "Tuning",   "Key"};
    std::vector<std::pair<int, juce::String>> rows;
    // An explicit stack walks the component tree. The visiting order does not matter, because the
    // rows are sorted afterwards.
    std::vector<const juce::Component*> pending{&editor};
    while (!pending.empty())
    {
        const juce::Component* c = pending.back();
        pending.pop_back();
        // isShowing also requires every parent to be visible and the window to be on the desktop,
        // so the result is empty before addToDesktop. The label's origin is converted to the
        // editor's coordinates, which makes rows under different parents comparable.
        if (auto* label = dynamic_cast<const juce::Label*>(c);
            label != nullptr && label->isShowing() && names.contains(label->getText()))
            rows.emplace_back(editor.getLocalPoint(label, juce::Point<int>()).y, label->getText());
        for (auto* child : c->getChildren())
            pending.push_back(child);
    }
    // Pairs compare by their first member, so this orders by height in the window, and by name
    // where two heights are equal.
    std::sort(rows.begin(), rows.end());
    juce::StringArray ordered;
    for (const auto& row : rows)
        ordered.add(row.second);
    return ordered;
}

TEST(EditorWindow, ShowsPublishedStatusWhileAudioRuns)
{
    if (!haveDisplay())
        GTEST_SKIP() << "no display";
    // Must come before addToDesktop, which creates the native window whose errors it absorbs.
    tolerateXErrors();

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    QuirelleProcessor processor;
    processor.prepareToPlay(sampleRate, blockSize);
    setParameter(processor, "key", 15.0f); // "Dm"

    // createEditor hands over ownership, and the pointer is declared after the processor, so the
    // editor goes first even if an assertion returns early.
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    ASSERT_NE(editor, nullptr);
    auto& quirelleEditor = dynamic_cast<QuirelleEditor&>(*editor);
    editor->setTopLeftPosition(40, 40);
    editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible(true);
    ASSERT_NE(editor->getPeer(), nullptr);

    // A sung D on its own thread, paced so that timer ticks fall between blocks.
    const std::vector<float> lead =
        test::sungMelody({{test::midiToHz(50.0), 0.6}, {test::midiToHz(53.0), 0.6}}, sampleRate);
    std::atomic<bool> audioDone{false};
    // Captures locals by reference, so it has to be joined before they go out of scope. No fatal
    // assertion stands between here and the join: an early return would destroy a running
    // std::thread and terminate the process.
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        // Whole blocks only; a shorter remainder at the end is not played.
        for (size_t start = 0; start + blockSize <= lead.size(); start += blockSize)
        {
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom(ch, 0, lead.data() + start, blockSize);
            processor.processBlock(buffer, midi);
            // A block covers 512 / 48000 s, about 10.7 ms, so a 4 ms pause runs the audio faster
            // than real time while leaving gaps for the timer.
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        audioDone = true;
    });
    // The message queue is pumped on this thread while the audio runs, so the editor's timer reads
    // the status as it is being published.
    while (!audioDone)
        pumpMessages(20);
    // After the join nothing writes the status any more, so the text built from it next is final.
    audio.join();

    // The next tick shows the last block's status; allow a busy machine a few seconds.
    const juce::String published = formatStatusLine(StatusReading::take(processor.status));
    // Stops as soon as the label matches, or after 3000 / 25 = 120 rounds, about three seconds.
    for (int waited = 0; waited < 3000 && quirelleEditor.getStatusLabel().getText() != published;
         waited += 25)
        pumpMessages(25);

    const juce::String shown = quirelleEditor.getStatusLabel().getText();
    EXPECT_EQ(shown, published);
    // The prefix ends just before the lag, whose value is covered by the comparison with the
    // published line.
    EXPECT_TRUE(shown.startsWith("Key: D minor   (no sidechain)   Tuning: follow singer   "))
        << shown;
    EXPECT_TRUE(shown.endsWith(" ms")) << shown;
    EXPECT_EQ(parameterRowNames(*editor).joinIntoString(","),
              "Singers On,Singers,Voicing,Blend,Width,Character,Humanize,Tuning,Key");

    // Sliders for the integer and the four floats, the integer's in its three steps (it tells
    // hosts it is stepped, not a list); menus for the three choices.
    int sliders = 0, menus = 0, threeStepSliders = 0;
    std::vector<const juce::Component*> pending{editor.get()};
    while (!pending.empty())
    {
        const juce::Component* c = pending.back();
        pending.pop_back();
        if (auto* slider = dynamic_cast<const juce::Slider*>(c))
        {
            ++sliders;
            // The slider runs over the normalised range 0..1, where three values lie at 0, 0.5 and
            // 1, hence an interval of 0.5.
            threeStepSliders += slider->getInterval() == 0.5 ? 1 : 0;
        }
        menus += dynamic_cast<const juce::ComboBox*>(c) != nullptr ? 1 : 0;
        for (auto* child : c->getChildren())
            pending.push_back(child);
    }
    EXPECT_EQ(sliders, 5);
    EXPECT_EQ(threeStepSliders, 1);
    EXPECT_EQ(menus, 3);

    // Scale 1.0 gives one pixel per component unit; the size check and the pixel regions below
    // rely on that.
    const juce::Image snapshot = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    const juce::File folder(QUIRELLE_TEST_OUTPUT_DIR);
    ASSERT_TRUE(folder.createDirectory());
    const juce::File png = folder.getChildFile("editor-window.png");
    // The output stream appends to an existing file, so an old picture would otherwise stay in
    // front of the new one.
    png.deleteFile();
    {
        // The inner scope closes the stream and flushes it to disk before the file is read back.
        juce::FileOutputStream out(png);
        ASSERT_TRUE(out.openedOk());
        juce::PNGImageFormat format;
        ASSERT_TRUE(format.writeImageToStream(snapshot, out));
    }
    editor->removeFromDesktop();
    editor.reset();

    const juce::Image loaded = juce::ImageFileFormat::loadFrom(png);
    ASSERT_TRUE(loaded.isValid()) << png.getFullPathName();
    EXPECT_EQ(loaded.getWidth(), 460);
    EXPECT_EQ(loaded.getHeight(), 420);

    // Not blank: the status text marks the strip, and the controls mark the area below it.
    const juce::Colour background = loaded.getPixelAt(2, 2);
    // Counts the pixels that differ from the background, excluding the right and bottom edges. The
    // reference pixel at 2, 2 lies in the strip but outside the label, which starts at 10, 4, so
    // no text can cover it.
    auto differing = [&](int x0, int y0, int x1, int y1) {
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                count += loaded.getPixelAt(x, y) != background ? 1 : 0;
        return count;
    };
    EXPECT_GT(differing(10, 4, 450, 30), 200) << "status text";
    // The threshold is a fiftieth of the area: 460 * 386 / 50 = 3551 pixels, or 2 %.
    EXPECT_GT(differing(0, 34, 460, 420), 460 * 386 / 50) << "parameter controls";
}

} // namespace
} // namespace quirelle
