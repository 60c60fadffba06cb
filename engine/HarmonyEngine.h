#pragma once

#include "Biquad.h"
#include "EngineSettings.h"
#include "HalfbandFilter.h"
#include "InputHistory.h"
#include "KeyInfo.h"
#include "analysis/ChordDetector.h"
#include "analysis/KeyDetector.h"
#include "analysis/PitchDetector.h"
#include "voices/HarmonyVoice.h"
#include "voices/MarkCorrelation.h"
#include "voices/PitchMark.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quirelle
{

/** Output stage of one harmony voice: rumble high-pass, soft top shelf, a short delay line for
    the faint reflection on the other side, the voice's fade ramp and its stereo gains. */
struct VoiceOutput
{
    Biquad highpass;
    Biquad shelf;
    // A power of two that holds the delay and a run beyond it.
    std::vector<float> delayLine;
    int delayMask = 0;
    int writeIndex = 0;
    int delaySamples = 500;
    float directLeft = 0.707f, directRight = 0.707f;
    float reflectLeft = 0.0f, reflectRight = 0.0f;
    float gain = 0.0f;
    bool running = false;
};

/** The whole signal path from the plug-in's input samples to its output samples, run sample
    by sample on the audio thread: lead histories, pitch analysis every 4 ms, pitch marks,
    note labelling, key and chord decisions, three harmony voices with their output stages,
    and the output mix beside the untouched dry lead.

    Nothing depends on the host's block size: every counter runs in samples. prepare() is the
    only call that allocates; process() takes no lock and does no I/O. The fields form the
    engine's record and are public so that the tracker, the planner and the tests can reach
    them. */
class HarmonyEngine
{
public:
    /** The range of rates the engine is designed for. */
    static constexpr double minimumSampleRate = 8000.0;
    static constexpr double maximumSampleRate = 384000.0;
    /** The highest rate the analysis and the voices run at. Above it they run at a half or a
        quarter of the host's rate, between half-band filters: the lead and the sidechain go
        down to that rate, the harmony comes back up to the host's, and the dry lead passes
        at the host's rate untouched. Nothing of the harmony above 24 kHz is lost to the ear,
        and the work per host sample halves or quarters. */
    static constexpr double maximumEngineRate = 96000.0;

    void prepare(double newSampleRate);
    /** Host samples per sample of the engine: 1 up to maximumEngineRate, else 2 or 4. */
    int rateFactor() const noexcept { return conversion != nullptr ? conversion->factor : 1; }
    /** The rate the engine was prepared at, rateFactor() times sampleRate. */
    double hostRate() const noexcept { return sampleRate * rateFactor(); }
    /** False until the first prepare(): process() must not run before it. */
    bool isPrepared() const noexcept { return history.historySize > 0; }
    void reset() noexcept;
    void reconfigure() noexcept;
    void applySettings(const EngineSettings& newSettings) noexcept;

    /** Runs numSamples samples. in0 and out0 are always given; in1, side0, side1 and out1 may
        be null. Outputs may share memory with inputs: every input of a sample is read before
        that sample's outputs are written. Before the first prepare() the dry lead passes
        alone. */
    void process(const float* in0, const float* in1, const float* side0, const float* side1,
                 float* out0, float* out1, int numSamples) noexcept;

    void refreshKey() noexcept;
    bool sidechainActive() const noexcept;

    // Steps of the driver, exposed for tests.
    void pitchDecision(const PitchEstimate& estimate) noexcept;
    void publishChord() noexcept;

    /** The rate the analysis and the voices run at, which every count of samples in the record
        below is in: the host's rate up to maximumEngineRate, else a half or a quarter of it. */
    double sampleRate = 48000.0;
    double analysisRate = 12000.0;
    int decimation = 4;
    int decimationPhase = 0;
    int pitchHop = 48;
    int pitchHopPhase = 0;
    std::int64_t sampleCount = 0;
    EngineSettings settings;
    Biquad leadLowpass1;
    Biquad leadLowpass2;
    Biquad historyLowpass;
    PitchDetector pitchDetector;
    InputHistory history;
    std::vector<PitchMark> marks;
    std::int64_t markCount = 0;
    ChordDetector chordDetector;
    KeyDetector keyDetector;
    std::array<HarmonyVoice, 3> voices;
    std::array<VoiceOutput, 3> outputs;
    std::array<bool, 3> voiceOn{{true, true, true}};
    float blendGain = 0.4f;
    float rampStep = 0.0001f;
    bool voiced = false;
    float pitchHz = 0.0f;
    float levelPeak = 0.0f;
    std::array<float, 3> recentPitch{{0.0f, 0.0f, 0.0f}};
    double periodSamples = 320.0;

    // Pitch-mark tracker.
    bool tracking = false;
    bool hasMark = false;
    double lastMarkPosition = -1.0e9;
    double lastMarkPeriod = 320.0;
    int segmentCounter = 0;
    int marksInSegment = 0;
    std::int64_t nextToRecheck = 0;
    // Working memory of the tracker's correlations, which are otherwise read-only searches.
    mutable MarkSearchScratch markSearch;

    // Note labelling.
    int currentNote = 0;
    int noteCounter = 0;
    double noteOnset = 0.0;
    double offPitchSamples = 0.0;
    double settleSum = 0.0;
    int settleCount = 0;
    bool noteSettled = false;
    double slowCents1 = 0.0;
    double slowCents2 = 0.0;
    double centerCents = 0.0;
    double vibratoVariance = 0.0;
    double fastCents = 0.0;
    double driftCents = 0.0;
    double pitchFloorHz = 110.0;

    double lagSamples = 1000.0;
    double maxPeriodSamples = 400.0;
    KeyInfo currentKey;
    int keyChanges = 0;
    KeyInfo currentChord;
    int chordShownSerial = -1;
    bool followSinger = true;
    int keyTickPhase = 0;
    int statusTickPhase = 0;

    /** process() works in runs of at most this many samples. */
    static constexpr int runLength = 256;

private:
    // Scratch rows of one run, runLength floats each; allocated by prepare().
    enum ScratchRow
    {
        dryLeftRow,
        dryRightRow,
        leadRow,
        sideRow,
        detectorRow,
        lowpassRow,
        voiceRow0, // three rows, one per voice
        gainRow0 = voiceRow0 + 3,
        reflectionRow = gainRow0 + 3,
        mixLeftRow,
        mixRightRow,
        scratchRows
    };
    float* row(int r) noexcept { return scratch.data() + r * runLength; }

    void processRun(const float* in0, const float* in1, const float* side0, const float* side1,
                    float* out0, float* out1, int n) noexcept;
    /** The same for n host samples above maximumEngineRate (n at most rateFactor * runLength):
        down to the engine's rate, the engine, and the harmony back up beside the dry lead. */
    void processConvertedRun(const float* in0, const float* in1, const float* side0,
                             const float* side1, float* out0, float* out1, int n) noexcept;
    /** Everything but the dry signal over n samples at the engine's rate: from the guarded
        mono lead (and sidechain, or null) to the harmony in the mix rows. */
    void runEngine(const float* lead, const float* side, int n) noexcept;
    /** Steps voice v's fade ramp over the coming run of n samples: returns how many of them
        the voice renders (a leading part of the run) and their gains. */
    int voiceRamp(int v, int n, float* gains) noexcept;
    /** The rumble high-pass and top shelf of each voice over its rendered samples, in place. */
    void voiceFilters(float* const* voiceRows, const int* rendered) noexcept;
    /** Voice v's filtered samples through its reflection, fade and pan, added into the mix
        rows. */
    void voiceOutput(int v, float* voice, int rendered, const float* gains, float* left,
                     float* right) noexcept;

    std::vector<float> scratch;

    /** What runs the engine at a half or a quarter of the host's rate: the half-band stages
        (first those that take the lead and sidechain down, then those that take the harmony
        up) and rows of host samples, rateFactor * (runLength + 1) floats each. Allocated by
        prepare() only above maximumEngineRate, so that below it an engine holds no more than
        this pointer for it. */
    struct RateConversion
    {
        enum Row
        {
            dryLeft,
            dryRight,
            lead,
            side,
            wetLeft,
            wetRight,
            midLeft,
            midRight,
            rows
        };

        explicit RateConversion(int rateFactor);
        void reset() noexcept;
        float* row(int r) noexcept { return storage.data() + r * rowLength; }

        int factor;
        int stages; // half-band stages each way: 1 for a factor of 2, 2 for 4
        int rowLength;
        std::array<HalfbandPair, 4> halfbands;
        std::vector<float> storage;
        // Host samples of the lead and sidechain that wait (at the start of their rows) for
        // the rest of one sample at the engine's rate. The harmony comes out factor host
        // samples late, so factor - heldInput host samples of it wait at the start of the
        // wet rows.
        int heldInput = 0;
    };
    std::unique_ptr<RateConversion> conversion;
};

} // namespace quirelle
