// quirelle-cost: runs the engine over the demo song for a fixed stretch of audio, so that the
// cost of the audio path can be counted. Under callgrind (started with --collect-atstart=no)
// only the engine's block calls are counted, and the counts are dumped after every block so
// that the costliest block can be compared with the average one; run alone it prints the
// real-time factor by the wall clock.

#include "engine/HarmonyEngine.h"
#include "tests/support/DemoSong.h"

#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using namespace quirelle;
using test::demoChords;
using test::demoMelody;

struct Options
{
    int singers = 3;
    bool sidechain = false;
    double sampleRate = 48000.0;
    double seconds = 10.0;
    int block = 512;
};

double parseNumber(const std::string& flag, const char* text, double low, double high)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high))
        throw std::runtime_error("bad value '" + std::string(text) + "' for " + flag);
    return value;
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string flag = argv[i];
        if (flag == "--sidechain")
        {
            options.sidechain = true;
            continue;
        }
        if (i + 1 >= argc)
            throw std::runtime_error("unknown option or missing value: '" + flag + "'");
        const char* value = argv[++i];
        if (flag == "--singers")
            options.singers = static_cast<int>(parseNumber(flag, value, 1, 3));
        else if (flag == "--rate")
            options.sampleRate = parseNumber(flag, value, 8000, 384000);
        else if (flag == "--seconds")
            options.seconds = parseNumber(flag, value, 0.1, 3600);
        else if (flag == "--block")
            options.block = static_cast<int>(parseNumber(flag, value, 1, 65536));
        else
            throw std::runtime_error("unknown option '" + flag + "'");
    }
    return options;
}

// The demo song repeated until it lasts `length` samples.
std::vector<float> looped(const std::vector<float>& x, std::size_t length)
{
    std::vector<float> y(length);
    for (std::size_t i = 0; i < length; ++i)
        y[i] = x[i % x.size()];
    return y;
}

int run(const Options& options)
{
    const auto length = static_cast<std::size_t>(options.seconds * options.sampleRate);
    const std::vector<float> song = demoMelody(options.sampleRate);
    const std::vector<float> lead = looped(song, length);
    const std::vector<float> chords =
        options.sidechain ? looped(demoChords(options.sampleRate, song.size()), length)
                          : std::vector<float>{};

    HarmonyEngine engine;
    engine.prepare(options.sampleRate);
    EngineSettings settings;
    settings.singers = options.singers;
    engine.applySettings(settings);

    const int block = options.block;
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    std::vector<float> sideLeft(left.size()), sideRight(left.size());
    const bool counted = RUNNING_ON_VALGRIND != 0;
    std::size_t blocks = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t position = 0; position < length; position += static_cast<std::size_t>(block))
    {
        const int n = static_cast<int>(std::min<std::size_t>(block, length - position));
        std::copy_n(lead.begin() + static_cast<long>(position), n, left.begin());
        std::copy_n(lead.begin() + static_cast<long>(position), n, right.begin());
        if (options.sidechain)
        {
            std::copy_n(chords.begin() + static_cast<long>(position), n, sideLeft.begin());
            std::copy_n(chords.begin() + static_cast<long>(position), n, sideRight.begin());
        }
        const float* side0 = options.sidechain ? sideLeft.data() : nullptr;
        const float* side1 = options.sidechain ? sideRight.data() : nullptr;
        if (counted)
            CALLGRIND_TOGGLE_COLLECT;
        engine.process(left.data(), right.data(), side0, side1, left.data(), right.data(), n);
        if (counted)
        {
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS;
        }
        ++blocks;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%zu blocks of %d, %.1f s of audio at %.0f Hz, %d singer%s%s: %.1f x real time\n",
                blocks, block, options.seconds, options.sampleRate, options.singers,
                options.singers == 1 ? "" : "s", options.sidechain ? ", sidechain" : "",
                options.seconds / took.count());
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        return run(parse(argc, argv));
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "quirelle-cost: %s\n", e.what());
        return 2;
    }
}
