// quirelle-soak: drives the plug-in the way an unkind host does, for as long as asked, and
// checks every output sample. Each case re-prepares the processor at one of the rates hosts
// use (8 kHz to 384 kHz) with a random bus layout and announced block size, then runs a
// sung-like lead (and piano chords on the sidechain) in blocks of 0 to 4096 samples, some
// larger than announced, while the nine parameters move through the host's paths, NaN and
// out-of-range values included, the sidechain bus is switched on and off, and hostile audio
// (NaN, infinities, 1e30, FLT_MAX, +-1000 square waves, subnormals, full-scale noise) comes
// now and then. Seeded: the same seed runs the same soak.
//
// Checks: no non-finite output where the dry input is finite; outside the second after any
// hostile input, every output sample within +-outputBound; with the harmony switched off for
// a while, the output is the dry lead exactly (a subnormal dry sample may come out as zero:
// the audio thread flushes denormals).

#include "plugin/QuirelleProcessor.h"
#include "tests/support/Signals.h"
#include "tools/common/ToolError.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quirelle::soak
{
namespace
{
using tools::ToolError;
using tools::UsageError;

// Loudest output a clean lead (peak 0.9) can give: the dry lead plus three voices at the
// loudest blend, with grain overlap; anything beyond is a fault, not a performance.
constexpr float outputBound = 16.0f;
constexpr double recoverySeconds = 1.0;  // after hostile input, before the bound applies
constexpr double dryCheckSeconds = 0.25; // harmony off this long: output is the dry lead
constexpr int maxBlock = 4096;
constexpr int maxFailuresShown = 10;

const double sampleRates[] = {8000.0,  11025.0, 16000.0,  22050.0,  32000.0,  44100.0, 48000.0,
                              88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0};

const char* usageText()
{
    return "usage: quirelle-soak [options]\n"
           "\n"
           "Runs the Quirelle plug-in under random block sizes, sample rates, bus layouts,\n"
           "parameter values (NaN and out of range included) and hostile audio, and checks that\n"
           "the output stays finite, bounded, and the dry lead when the harmony is off. Ends\n"
           "with one line: cases, blocks and seconds of audio run, failures, peak output.\n"
           "Exits 1 when any check failed.\n"
           "\n"
           "Options:\n"
           "  --seconds S   seconds of audio to run, over all cases (default 120)\n"
           "                  quirelle-soak --seconds 3600\n"
           "  --seed N      seed of the run, 0 to 4294967295 (default 1)\n"
           "                  quirelle-soak --seed 17\n"
           "  -h, --help    print this help and exit\n";
}

struct Options
{
    double seconds = 120.0;
    std::uint32_t seed = 1;
    bool showHelp = false;
};

Options parseCommandLine(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string
        {
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help")
        {
            o.showHelp = true;
        }
        else if (arg == "--seconds")
        {
            const std::string v = value();
            char* end = nullptr;
            const double s = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(s > 0.0) || s > 1.0e7)
                throw UsageError("--seconds needs a number of seconds above 0, got '" + v + "'");
            o.seconds = s;
        }
        else if (arg == "--seed")
        {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long long s = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || v[0] == '-' || *end != '\0' || s > 0xffffffffull)
                throw UsageError("--seed needs a whole number from 0 to 4294967295, got '" + v +
                                 "'");
            o.seed = static_cast<std::uint32_t>(s);
        }
        else
        {
            throw UsageError("unknown option " + arg);
        }
    }
    return o;
}

/** One kind of bad input and how it fills a stretch of samples. */
enum class Hostile
{
    nan,
    posInf,
    negInf,
    huge,     // 1e30
    floatMax, // FLT_MAX with alternating sign
    square,   // +-1000 at 100 Hz
    subnormal,
    noise, // full-scale white noise
    count
};

const char* hostileName(Hostile h)
{
    switch (h)
    {
    case Hostile::nan:
        return "NaN";
    case Hostile::posInf:
        return "+Inf";
    case Hostile::negInf:
        return "-Inf";
    case Hostile::huge:
        return "1e30";
    case Hostile::floatMax:
        return "FLT_MAX";
    case Hostile::square:
        return "+-1000 square";
    case Hostile::subnormal:
        return "subnormals";
    case Hostile::noise:
        return "full-scale noise";
    case Hostile::count:
        break;
    }
    return "?";
}

float hostileSample(Hostile h, std::int64_t n, double rate, std::mt19937& rng)
{
    switch (h)
    {
    case Hostile::nan:
        return std::numeric_limits<float>::quiet_NaN();
    case Hostile::posInf:
        return std::numeric_limits<float>::infinity();
    case Hostile::negInf:
        return -std::numeric_limits<float>::infinity();
    case Hostile::huge:
        return (n & 1) != 0 ? 1.0e30f : -1.0e30f;
    case Hostile::floatMax:
        return (n & 1) != 0 ? FLT_MAX : -FLT_MAX;
    case Hostile::square:
        return std::fmod(static_cast<double>(n) * 100.0 / rate, 1.0) < 0.5 ? 1000.0f : -1000.0f;
    case Hostile::subnormal:
        return (n & 1) != 0 ? 1.0e-40f : -3.0e-42f;
    case Hostile::noise:
        return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    case Hostile::count:
        break;
    }
    return 0.0f;
}

/** Does this stretch count as hostile, that is, may the output leave the bound because of
    it? Subnormals and full-scale noise are ordinary audio as far as the bound goes. */
bool excusesBound(Hostile h) { return h != Hostile::subnormal && h != Hostile::noise; }

/** A stretch of hostile samples on the lead or the sidechain. */
struct HostileRun
{
    Hostile kind = Hostile::nan;
    bool onSidechain = false;
    std::int64_t start = 0, end = 0; // samples of the case
};

struct Totals
{
    long long cases = 0, blocks = 0, samples = 0, failures = 0;
    double audioSeconds = 0.0;
    float peak = 0.0f;
};

/** What the host writes to a parameter, and how. */
enum class ParameterPath
{
    notifyingHost, // setValueNotifyingHost, as an editor or a host's automation lane does
    rawSetValue,   // setValue and the listeners, as the VST3 wrapper does
    plainValue,    // a value in the parameter's own units, as LV2 hosts send
};

class Soak
{
public:
    Soak(const Options& o) : options(o), rng(o.seed) {}

    Totals run()
    {
        while (totals.audioSeconds < options.seconds)
        {
            if (processor == nullptr || chance(0.05))
                processor = std::make_unique<QuirelleProcessor>();
            const double rate =
                sampleRates[static_cast<size_t>(totals.cases) % std::size(sampleRates)];
            const double remaining = options.seconds - totals.audioSeconds;
            const double seconds = std::min(uniform(0.3, 4.0), remaining);
            runCase(rate, std::max<std::int64_t>(1, std::llround(seconds * rate)));
        }
        return totals;
    }

private:
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    int between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }

    /** A random layout the processor accepts: lead 1 or 2, output at least as wide, the
        sidechain off, mono or stereo. */
    juce::AudioProcessor::BusesLayout randomLayout()
    {
        const auto set = [](int n)
        {
            return n == 0
                       ? juce::AudioChannelSet::disabled()
                       : (n == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
        };
        const int in = between(1, 2);
        const int out = in == 2 ? 2 : between(1, 2);
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(set(in));
        l.inputBuses.add(set(between(0, 2)));
        l.outputBuses.add(set(out));
        return l;
    }

    void setSidechain(juce::AudioProcessor::BusesLayout& l, int channels)
    {
        l.inputBuses.getReference(1) =
            channels == 0
                ? juce::AudioChannelSet::disabled()
                : (channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo());
    }

    std::vector<float> makeLead(double rate, std::int64_t length)
    {
        std::vector<test::Note> notes;
        double total = 0.0;
        const double seconds = static_cast<double>(length) / rate + 0.5;
        while (total < seconds)
        {
            test::Note n;
            n.frequencyHz = chance(0.15) ? 0.0 : test::midiToHz(between(45, 76));
            n.seconds = uniform(0.1, 0.9);
            total += n.seconds;
            notes.push_back(n);
        }
        test::VoiceShape shape;
        shape.amplitude = static_cast<float>(uniform(0.05, 0.9));
        shape.seed = rng();
        auto lead = test::sungMelody(notes, rate, shape);
        lead.resize(static_cast<size_t>(length), 0.0f);
        return lead;
    }

    std::vector<float> makeChords(double rate, std::int64_t length)
    {
        std::vector<test::PianoChord> chords;
        double total = 0.0;
        const double seconds = static_cast<double>(length) / rate + 0.5;
        while (total < seconds)
        {
            chords.push_back(test::triadVoicing(between(55, 67), chance(0.4), between(0, 2),
                                                chance(0.5), uniform(0.3, 1.5)));
            total += chords.back().seconds;
        }
        auto side = test::pianoChords(chords, rate, static_cast<float>(uniform(0.05, 0.8)), rng());
        side.resize(static_cast<size_t>(length), 0.0f);
        return side;
    }

    void moveParameter()
    {
        auto& params = processor->getParameters();
        auto* param =
            dynamic_cast<juce::RangedAudioParameter*>(params[between(0, params.size() - 1)]);
        if (param == nullptr)
            return;

        float value = 0.0f;
        const int kind = between(0, 9);
        if (kind <= 5)
            value = static_cast<float>(uniform(0.0, 1.0));
        else if (kind == 6)
            value = std::numeric_limits<float>::quiet_NaN();
        else if (kind == 7)
            value = chance(0.5) ? std::numeric_limits<float>::infinity()
                                : -std::numeric_limits<float>::infinity();
        else if (kind == 8)
            value = static_cast<float>(chance(0.5) ? uniform(-1.0e6, -0.01) : uniform(1.01, 1.0e6));
        else
            value = chance(0.5) ? 1.0e30f : -FLT_MAX;

        const auto path = static_cast<ParameterPath>(between(0, 2));
        switch (path)
        {
        case ParameterPath::notifyingHost:
            param->setValueNotifyingHost(value);
            break;
        case ParameterPath::rawSetValue:
            param->setValue(value);
            param->sendValueChangedMessageToListeners(value);
            break;
        case ParameterPath::plainValue:
        {
            // A plain value: in range through the parameter's own scale, or the raw odd value.
            const float plain = kind <= 5 ? param->convertFrom0to1(value) : value;
            const float normalised = param->convertTo0to1(plain);
            param->setValueNotifyingHost(normalised);
            break;
        }
        }
    }

    void fail(double rate, const juce::AudioProcessor::BusesLayout& l, int announced, int block,
              std::int64_t at, int channel, const std::string& what,
              const std::vector<HostileRun>& hostile)
    {
        ++totals.failures;
        if (totals.failures > maxFailuresShown)
            return;
        std::fprintf(stderr,
                     "FAIL case %lld (%.0f Hz, %d in, %d sidechain, %d out, announced %d, block "
                     "%d), sample %lld of the case, channel %d: %s%s%s\n",
                     totals.cases, rate, l.getMainInputChannels(), l.getNumChannels(true, 1),
                     l.getMainOutputChannels(), announced, block, static_cast<long long>(at),
                     channel, what.c_str(), hostile.empty() ? "" : "; last hostile input: ",
                     hostile.empty() ? "" : hostileName(hostile.back().kind));
    }

    void runCase(double rate, std::int64_t length)
    {
        QuirelleProcessor& p = *processor;
        auto layout = randomLayout();
        // Hosts announce their usual block sizes, but not always the one they then use.
        const int announced = chance(0.5) ? (1 << between(5, 12)) : between(1, maxBlock);

        p.releaseResources();
        if (!p.setBusesLayout(layout))
            throw ToolError("the processor refused a layout it should take");
        p.setRateAndBufferSizeDetails(rate, announced);
        p.prepareToPlay(rate, announced);

        const auto lead = makeLead(rate, length);
        const auto chords = makeChords(rate, length);
        const bool sidechainPlays = chance(0.7);

        std::vector<HostileRun> hostile;
        std::int64_t cleanSince = 0;       // lead and sidechain clean from this sample on
        std::int64_t harmonyOffSince = -1; // the harmony switched off at this sample, or -1

        juce::AudioBuffer<float> buffer(4, maxBlock * 2);
        juce::MidiBuffer midi;
        std::vector<float> dry0(static_cast<size_t>(maxBlock * 2)), dry1(dry0.size());

        std::int64_t pos = 0;
        while (pos < length)
        {
            int block = chance(0.02) ? 0 : between(1, maxBlock);
            if (chance(0.05))
                block = std::min(announced * 2, maxBlock * 2); // above the announced size
            block = static_cast<int>(std::min<std::int64_t>(block, length - pos));

            // The host's side: parameters, the sidechain bus, a reset, new hostile input.
            for (int k = between(0, 3); k > 0; --k)
                if (chance(0.35))
                    moveParameter();
            if (chance(0.01))
            {
                setSidechain(layout, between(0, 2));
                p.setBusesLayout(layout); // switched while running, as some hosts do
            }
            if (chance(0.003))
                p.reset();
            if (chance(0.008))
            {
                HostileRun h;
                h.kind = static_cast<Hostile>(between(0, static_cast<int>(Hostile::count) - 1));
                h.onSidechain = chance(0.3);
                h.start = pos + between(0, std::max(0, block - 1));
                h.end = h.start + (chance(0.4) ? 1 : std::llround(uniform(0.001, 0.5) * rate));
                hostile.push_back(h);
            }

            const int ins = layout.getMainInputChannels();
            const int sides = layout.getNumChannels(true, 1);
            const int outs = layout.getMainOutputChannels();
            const int channels = std::max(ins + sides, outs);
            buffer.setSize(channels, block, false, false, true);

            for (int i = 0; i < block; ++i)
            {
                const std::int64_t n = pos + i;
                float a = lead[static_cast<size_t>(n)];
                float s = sidechainPlays ? chords[static_cast<size_t>(n)] : 0.0f;
                for (const auto& h : hostile)
                {
                    if (n < h.start || n >= h.end)
                        continue;
                    (h.onSidechain ? s : a) = hostileSample(h.kind, n, rate, rng);
                    if (excusesBound(h.kind) && (!h.onSidechain || sides > 0))
                        cleanSince = n + 1;
                }
                // A stereo lead differs a little between its channels.
                const float a1 = ins == 2 ? a * 0.9f : a;
                buffer.setSample(0, i, a);
                if (ins == 2)
                    buffer.setSample(1, i, a1);
                for (int c = 0; c < sides; ++c)
                    buffer.setSample(ins + c, i, c == 0 ? s : -s);
                // Output-only channels hold whatever the host left there.
                for (int c = ins + sides; c < channels; ++c)
                    buffer.setSample(c, i, 12345.0f);
                dry0[static_cast<size_t>(i)] = a;
                dry1[static_cast<size_t>(i)] = a1;
            }

            p.processBlock(buffer, midi);
            ++totals.blocks;

            // The harmony counts as off once the host's "on" has read false for a while.
            const bool on = p.readSettings().on;
            if (on)
                harmonyOffSince = -1;
            else if (harmonyOffSince < 0)
                harmonyOffSince = pos;

            for (int c = 0; c < outs; ++c)
            {
                const float* out = buffer.getReadPointer(c);
                const std::vector<float>& dry = (c == 1 && ins == 2) ? dry1 : dry0;
                for (int i = 0; i < block; ++i)
                {
                    const std::int64_t n = pos + i;
                    const float y = out[i];
                    const float x = dry[static_cast<size_t>(i)];
                    const bool settled =
                        static_cast<double>(n - cleanSince) > recoverySeconds * rate;
                    if (!std::isfinite(y))
                    {
                        if (std::isfinite(x))
                        {
                            fail(rate, layout, announced, block, n, c,
                                 "non-finite output " + std::to_string(y) +
                                     " for a finite dry sample",
                                 hostile);
                            break;
                        }
                        continue;
                    }
                    if (settled)
                    {
                        totals.peak = std::max(totals.peak, std::abs(y));
                        if (std::abs(y) > outputBound)
                        {
                            fail(rate, layout, announced, block, n, c,
                                 "output " + std::to_string(y) + " beyond +-" +
                                     std::to_string(outputBound) + " on clean input",
                                 hostile);
                            break;
                        }
                    }
                    if (harmonyOffSince >= 0 &&
                        static_cast<double>(n - harmonyOffSince) > dryCheckSeconds * rate &&
                        std::isfinite(x) && y != x &&
                        !(std::fpclassify(x) == FP_SUBNORMAL && y == 0.0f))
                    {
                        fail(rate, layout, announced, block, n, c,
                             "harmony off, but the output " + std::to_string(y) +
                                 " is not the dry lead " + std::to_string(x),
                             hostile);
                        break;
                    }
                }
            }

            pos += block; // an empty block is a host flushing parameters: no audio passes
        }

        ++totals.cases;
        totals.samples += length;
        totals.audioSeconds += static_cast<double>(length) / rate;
        // Hostile runs end with the case: the next case starts clean.
        if (chance(0.5))
            p.releaseResources();
    }

    Options options;
    std::mt19937 rng;
    std::unique_ptr<QuirelleProcessor> processor;
    Totals totals;
};

} // namespace
} // namespace quirelle::soak

int main(int argc, char** argv)
{
    using namespace quirelle::soak;
    Options options;
    try
    {
        options = parseCommandLine(argc, argv);
    }
    catch (const quirelle::tools::ToolError& e)
    {
        std::cerr << "quirelle-soak: " << e.what() << " (see quirelle-soak --help)\n";
        return e.exitCode;
    }
    if (options.showHelp)
    {
        std::cout << usageText();
        return 0;
    }

    try
    {
        juce::ScopedJuceInitialiser_GUI framework;
        Soak soak(options);
        const Totals t = soak.run();
        std::printf("quirelle-soak: seed %u, %lld cases, %lld blocks, %.1f s of audio "
                    "(%lld samples), %lld failures, peak output %.3g\n",
                    options.seed, t.cases, t.blocks, t.audioSeconds, t.samples, t.failures,
                    static_cast<double>(t.peak));
        return t.failures == 0 ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "quirelle-soak: " << e.what() << "\n";
        return 1;
    }
}
