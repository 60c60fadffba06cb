// quirelle-cost: runs the engine over the demo song for a fixed stretch of audio, so that the
// cost of the audio path can be counted. Under callgrind (started with --collect-atstart=no)
// only the engine's block calls are counted, and the counts are dumped after every block so
// that the costliest block can be compared with the average one; run alone it prints the
// real-time factor by the wall clock. With --profile the blocks are counted into one profile
// (for callgrind_annotate) instead of one dump per block.
//
// With --dump FILE it also writes what the engine decided and sang, block by block (the output
// samples, the voiced decision, pitch, note label, key, chord, the voices' intervals and every
// new pitch mark); --compare FILE runs the same material and reports how far this build is
// from such a dump: the largest output difference, decisions that differ, how far marks moved.
// That is how a faster form of any part of the engine is checked against the one before it.
//
// It also prints the memory an engine instance holds: its own size and what prepare()
// allocates (nothing allocates after that).

#include "engine/HarmonyEngine.h"
#include "tests/support/DemoSong.h"
#include "tests/support/SungMelodies.h"

#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Bytes requested from the heap while countingAllocations is set (one thread only).
namespace
{
// Raised by run() only around engine.prepare(). Both are plain globals without a lock, and an
// allocation made while the flag is down leaves the total alone.
bool countingAllocations = false;
std::size_t allocatedBytes = 0;
} // namespace

// Replaces the global operator new of the whole program, which the standard containers reach too.
// It adds the size asked for, not what malloc really reserves. Since malloc(0) may return null, a
// request for zero bytes takes one byte instead of looking like a failure.
void* operator new(std::size_t size)
{
    if (countingAllocations)
        allocatedBytes += size;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Must stay paired with the malloc above. Nothing is subtracted here, so a buffer that is released
// and allocated again during the count is added both times.
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{
using namespace quirelle;
using test::demoChords;
using test::demoMelody;

// The initial values are what a run without flags uses. parse() checks the ranges, so run() relies
// on a block of at least 1 and a positive rate.
struct Options
{
    int singers = 3;
    bool sidechain = false;
    double sampleRate = 48000.0;
    double seconds = 10.0;
    int block = 512;
    float humanize = 0.5f;
    std::string melody; // a sung test melody by name; empty: the demo song
    std::string dump;
    std::string compare;
    bool oneDump = false; // under callgrind: one profile of all blocks instead of one per block
};

// Accepts a number only if it fills the whole argument: "512x" fails because strtod stops at the
// x, and an empty string because nothing is read. Both bounds are inclusive. The range test is
// negated so that NaN, for which each comparison is false, is rejected too. Callers that need an
// integer cut off the fraction, so 2.7 singers become 2.
double parseNumber(const std::string& flag, const char* text, double low, double high)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high))
        throw std::runtime_error("bad value '" + std::string(text) + "' for " + flag);
    return value;
}

// Flags without a value are handled first and skip the rest of the loop; the others take the
// following argument as their value. If a flag is repeated, the last one wins.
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
        if (flag == "--profile")
        {
            options.oneDump = true;
            continue;
        }
        // An unknown flag at the very end also lands here, before its name is looked at, hence the
        // two causes in one message.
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
        else if (flag == "--humanize")
            options.humanize = static_cast<float>(parseNumber(flag, value, 0, 1));
        else if (flag == "--melody")
            options.melody = value;
        else if (flag == "--dump")
            options.dump = value;
        else if (flag == "--compare")
            options.compare = value;
        else
            throw std::runtime_error("unknown option '" + flag + "'");
    }
    // Checked after the loop so that the order of the two flags does not matter.
    if (!options.dump.empty() && !options.compare.empty())
        throw std::runtime_error("--dump and --compare exclude each other");
    return options;
}

/** What the engine decided during one block, and the marks it wrote in it. */
struct BlockRecord
{
    // Fixed-width integers, because writeRecord() stores these values as raw bytes and
    // readRecord() must find the same sizes.
    std::int32_t voiced = 0, note = 0, keyPc = -1, keyMinor = 0, keyValid = 0;
    std::int32_t chordPc = -1, chordMinor = 0, chordValid = 0, sidechain = 0;
    std::int32_t intervals[3] = {0, 0, 0}, targets[3] = {0, 0, 0};
    float pitchHz = 0.0f;
    std::vector<double> marks; // position, period pairs

    // Reads the engine's state after a block and moves marksSeen up to the current count. Call it
    // once per block with the same counter, or marks are reported twice or under the wrong block.
    static BlockRecord of(const HarmonyEngine& e, std::int64_t& marksSeen)
    {
        BlockRecord r;
        r.voiced = e.voiced ? 1 : 0;
        r.note = e.currentNote;
        r.keyPc = e.currentKey.pitchClass;
        r.keyMinor = e.currentKey.minor ? 1 : 0;
        r.keyValid = e.currentKey.valid ? 1 : 0;
        r.chordPc = e.currentChord.pitchClass;
        r.chordMinor = e.currentChord.minor ? 1 : 0;
        r.chordValid = e.currentChord.valid ? 1 : 0;
        r.sidechain = e.sidechainActive() ? 1 : 0;
        for (int v = 0; v < 3; ++v)
        {
            r.intervals[v] = e.voices[static_cast<std::size_t>(v)].interval;
            r.targets[v] = e.voices[static_cast<std::size_t>(v)].targetNote;
        }
        r.pitchHz = e.pitchHz;
        // Marks are numbered from the start and stored in a ring, the mask turning a number into a
        // slot. With marksSeen 7 and markCount 10, marks 7, 8 and 9 are taken. If more than
        // markWindow are new, only the latest markWindow are read. Early on markCount - markWindow
        // can be negative, and marksSeen then keeps k from going below zero.
        for (std::int64_t k = std::max(marksSeen, e.markCount - markWindow); k < e.markCount; ++k)
        {
            const PitchMark& m = e.marks[static_cast<std::size_t>(k & markRingMask)];
            r.marks.push_back(m.position);
            r.marks.push_back(m.period);
        }
        marksSeen = e.markCount;
        return r;
    }

    // Compares only the discrete decisions, which must match exactly. Pitch and marks are left out
    // because Comparison measures how far they differ.
    bool sameDecisions(const BlockRecord& o) const
    {
        return voiced == o.voiced && note == o.note && keyPc == o.keyPc &&
               keyMinor == o.keyMinor && keyValid == o.keyValid && chordPc == o.chordPc &&
               chordMinor == o.chordMinor && chordValid == o.chordValid &&
               sidechain == o.sidechain &&
               std::memcmp(intervals, o.intervals, sizeof intervals) == 0 &&
               std::memcmp(targets, o.targets, sizeof targets) == 0;
    }
};

// One record is 17 integers, the pitch, the marks, then n samples of each channel: 68 + 4 + 4096 =
// 4168 bytes for a block of 512 without marks. Everything is in the machine's own byte order, and
// readRecord() must follow any change to the layout.
void writeRecord(std::ofstream& out, const BlockRecord& r, const std::vector<float>& left,
                 const std::vector<float>& right, int n)
{
    // The last two entries are the sizes of what follows. The final one counts doubles, so it is
    // twice the number of marks.
    const std::int32_t header[] = {r.voiced, r.note, r.keyPc, r.keyMinor, r.keyValid,
                                   r.chordPc, r.chordMinor, r.chordValid, r.sidechain,
                                   r.intervals[0], r.intervals[1], r.intervals[2],
                                   r.targets[0], r.targets[1], r.targets[2], n,
                                   static_cast<std::int32_t>(r.marks.size())};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(&r.pitchHz), sizeof r.pitchHz);
    out.write(reinterpret_cast<const char*>(r.marks.data()),
              static_cast<std::streamsize>(r.marks.size() * sizeof(double)));
    out.write(reinterpret_cast<const char*>(left.data()), n * static_cast<std::streamsize>(sizeof(float)));
    out.write(reinterpret_cast<const char*>(right.data()), n * static_cast<std::streamsize>(sizeof(float)));
}

// Returns false at the end of the file as well as for a record cut short, and throws when the
// sizes in the header are out of range.
bool readRecord(std::ifstream& in, BlockRecord& r, std::vector<float>& left,
                std::vector<float>& right, int& n)
{
    std::int32_t header[17];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header))
        return false;
    r.voiced = header[0];
    r.note = header[1];
    r.keyPc = header[2];
    r.keyMinor = header[3];
    r.keyValid = header[4];
    r.chordPc = header[5];
    r.chordMinor = header[6];
    r.chordValid = header[7];
    r.sidechain = header[8];
    for (int v = 0; v < 3; ++v)
    {
        // Intervals lie in entries 9 to 11 and targets in 12 to 14, as writeRecord() lays them
        // out.
        r.intervals[v] = header[9 + v];
        r.targets[v] = header[12 + v];
    }
    n = header[15];
    // Checked before the resizes, so that a corrupt size cannot ask for a huge buffer. The limit
    // on n equals the largest value --block accepts.
    if (n < 0 || n > 65536 || header[16] < 0 || header[16] > 1 << 20)
        throw std::runtime_error("the dump to compare with is damaged");
    r.marks.resize(static_cast<std::size_t>(header[16]));
    left.resize(static_cast<std::size_t>(n));
    right.resize(static_cast<std::size_t>(n));
    in.read(reinterpret_cast<char*>(&r.pitchHz), sizeof r.pitchHz);
    in.read(reinterpret_cast<char*>(r.marks.data()),
            static_cast<std::streamsize>(r.marks.size() * sizeof(double)));
    in.read(reinterpret_cast<char*>(left.data()), n * static_cast<std::streamsize>(sizeof(float)));
    in.read(reinterpret_cast<char*>(right.data()), n * static_cast<std::streamsize>(sizeof(float)));
    // One test covers all the reads above: once a read fails, the stream stays failed and later
    // reads store nothing.
    return static_cast<bool>(in);
}

/** The largest differences between a run and the dump it is compared with. */
struct Comparison
{
    // Running maxima over the blocks compared. maxPitchRatio holds the absolute natural logarithm
    // of a frequency ratio, which print() turns into cents.
    double maxOutput = 0.0, maxPitchRatio = 0.0, maxMarkShift = 0.0, maxPeriodShift = 0.0;
    std::size_t decisionBlocks = 0, markCountBlocks = 0, firstDecisionBlock = 0;
    bool ended = false;

    void add(std::size_t block, const BlockRecord& now, const BlockRecord& then,
             const std::vector<float>& left, const std::vector<float>& right,
             const std::vector<float>& thenLeft, const std::vector<float>& thenRight, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            const auto k = static_cast<std::size_t>(i);
            maxOutput = std::max({maxOutput, std::fabs(static_cast<double>(left[k]) - thenLeft[k]),
                                  std::fabs(static_cast<double>(right[k]) - thenRight[k])});
        }
        // The counter is stepped only when decisions differ, and its old value is 0 only the first
        // time, so firstDecisionBlock is set once.
        if (!now.sameDecisions(then) && decisionBlocks++ == 0)
            firstDecisionBlock = block;
        // The logarithm treats a rise and a fall alike: 221 Hz against 220 Hz gives 0.00454, or
        // 7.85 cents. If only one side has a pitch there is no ratio, and a huge value makes the
        // mismatch stand out. Two blocks without pitch add nothing.
        if (now.pitchHz > 0.0f && then.pitchHz > 0.0f)
            maxPitchRatio = std::max(maxPitchRatio,
                                     std::fabs(std::log(static_cast<double>(now.pitchHz) / then.pitchHz)));
        else if ((now.pitchHz > 0.0f) != (then.pitchHz > 0.0f))
            maxPitchRatio = 1.0e9;
        // With different counts, pairing marks by index would compare unrelated ones, so the block
        // is only counted.
        if (now.marks.size() != then.marks.size())
        {
            ++markCountBlocks;
            return;
        }
        // Steps by two because each mark takes two entries, position and then period.
        for (std::size_t k = 0; k + 1 < now.marks.size(); k += 2)
        {
            maxMarkShift = std::max(maxMarkShift, std::fabs(now.marks[k] - then.marks[k]));
            maxPeriodShift = std::max(maxPeriodShift, std::fabs(now.marks[k + 1] - then.marks[k + 1]));
        }
    }

    void print() const
    {
        // Relative to a sample value of 1.0, so a difference of 0.001 is -60 dB. The fixed -999
        // stands for identical output, where the logarithm would be minus infinity.
        const double db = maxOutput > 0.0 ? 20.0 * std::log10(maxOutput) : -999.0;
        std::printf("compared: largest output difference %.3g (%.1f dBFS); blocks with other "
                    "decisions %zu%s; largest pitch difference %.3g cents; blocks with another "
                    "number of marks %zu; largest mark shift %.3g samples, period change %.3g "
                    "samples%s\n",
                    maxOutput, db, decisionBlocks,
                    decisionBlocks > 0 ? (" (first: block " + std::to_string(firstDecisionBlock) + ")").c_str() : "",
                    maxPitchRatio * 1200.0 / std::log(2.0), markCountBlocks, maxMarkShift,
                    maxPeriodShift, ended ? "; THE DUMP ENDED EARLY" : "");
    }
};

// The demo song repeated until it lasts `length` samples.
std::vector<float> looped(const std::vector<float>& x, std::size_t length)
{
    std::vector<float> y(length);
    // x must not be empty, since its size is the divisor. Three samples looped to seven give 0, 1,
    // 2, 0, 1, 2, 0; a longer x is cut off.
    for (std::size_t i = 0; i < length; ++i)
        y[i] = x[i % x.size()];
    return y;
}

int run(const Options& options)
{
    const auto length = static_cast<std::size_t>(options.seconds * options.sampleRate);
    std::vector<float> song;
    if (options.melody.empty())
    {
        song = demoMelody(options.sampleRate);
    }
    else
    {
        // The loop runs on after a match so that the error message can list every name. A song
        // still empty afterwards means that none matched.
        std::string names;
        for (const auto& m : test::testMelodies())
        {
            names += " " + m.name;
            if (m.name == options.melody)
                song = test::singMelody(m.notes, m.singer, options.sampleRate);
        }
        if (song.empty())
            throw std::runtime_error("no melody '" + options.melody + "'; there are:" + names);
    }
    // The chords are asked for with the length of one pass of the song, so that lead and chords
    // repeat in step.
    const std::vector<float> lead = looped(song, length);
    const std::vector<float> chords =
        options.sidechain ? looped(demoChords(options.sampleRate, song.size()), length)
                          : std::vector<float>{};

    HarmonyEngine engine;
    // Limits the count to prepare(). The engine object itself is a local variable, so its size is
    // added separately in the report.
    countingAllocations = true;
    engine.prepare(options.sampleRate);
    countingAllocations = false;
    EngineSettings settings;
    settings.singers = options.singers;
    settings.humanize = options.humanize;
    engine.applySettings(settings);

    // Both files are opened before the loop, so a bad path fails at once and not after a long run.
    std::ofstream dump;
    if (!options.dump.empty())
    {
        dump.open(options.dump, std::ios::binary | std::ios::trunc);
        if (!dump)
            throw std::runtime_error("cannot write '" + options.dump + "'");
    }
    std::ifstream reference;
    if (!options.compare.empty())
    {
        reference.open(options.compare, std::ios::binary);
        if (!reference)
            throw std::runtime_error("cannot read '" + options.compare + "'");
    }
    Comparison comparison;
    std::vector<float> thenLeft, thenRight;
    std::int64_t marksSeen = 0;

    const int block = options.block;
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    std::vector<float> sideLeft(left.size()), sideRight(left.size());
    const bool counted = RUNNING_ON_VALGRIND != 0;
    std::size_t blocks = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t position = 0; position < length; position += static_cast<std::size_t>(block))
    {
        // The last block may be shorter: 10 s at 48 kHz are 480000 samples, or 937 blocks of 512
        // and one of 256. The buffers keep their full size and only n samples are used.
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
        // Collection is off at the start, so this toggle turns it on and the one after process()
        // turns it off. They must stay in pairs, or the copying and record keeping would be
        // counted instead of the engine.
        if (counted)
            CALLGRIND_TOGGLE_COLLECT;
        engine.process(left.data(), right.data(), side0, side1, left.data(), right.data(), n);
        if (counted)
        {
            // Collection stops before the dump is made. Dumping also resets the counters, so each
            // dump holds a single block.
            CALLGRIND_TOGGLE_COLLECT;
            if (!options.oneDump)
                CALLGRIND_DUMP_STATS;
        }
        if (dump.is_open() || reference.is_open())
        {
            // Outside the callgrind count but inside the wall-clock time, so the real-time factor
            // of a run with --dump or --compare includes this work.
            const BlockRecord now = BlockRecord::of(engine, marksSeen);
            if (dump.is_open())
                writeRecord(dump, now, left, right, n);
            BlockRecord then;
            int thenN = 0;
            if (reference.is_open() && !comparison.ended)
            {
                // A different block length ends the comparison just as the end of the file does,
                // because samples and decisions would no longer line up. After that nothing more
                // is read.
                if (readRecord(reference, then, thenLeft, thenRight, thenN) && thenN == n)
                    comparison.add(blocks, now, then, left, right, thenLeft, thenRight, n);
                else
                    comparison.ended = true;
            }
        }
        ++blocks;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%zu blocks of %d, %.1f s of audio at %.0f Hz, %d singer%s%s: %.1f x real time\n",
                blocks, block, options.seconds, options.sampleRate, options.singers,
                options.singers == 1 ? "" : "s", options.sidechain ? ", sidechain" : "",
                options.seconds / took.count());
    std::printf("memory per instance: %zu bytes (the engine %zu, prepared buffers %zu)\n",
                sizeof(HarmonyEngine) + allocatedBytes, sizeof(HarmonyEngine), allocatedBytes);
    if (dump.is_open())
    {
        // Closing flushes what is still buffered. A write that failed during the loop leaves its
        // mark on the stream, so this one check covers them all.
        dump.close();
        if (!dump)
            throw std::runtime_error("could not finish writing '" + options.dump + "'");
    }
    // Differences are only printed; they do not change the exit status, which is 2 only for an
    // exception.
    if (reference.is_open())
        comparison.print();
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
