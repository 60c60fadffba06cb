// The LV2 plug-in: the harmony engine behind LV2's plain port interface, with no framework.
// Every parameter is an input control port in its own units, the status line's values are
// output control ports, and the host saves the control values itself: there is no other
// state. Blocks run exactly as the framework processor runs them, so that a host feeding the
// same samples and settings gets the same output as the VST3 or the render tool.

#include "engine/HarmonyEngine.h"
#include "engine/ParameterValues.h"

#include <lv2/core/lv2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define QUIRELLE_HAS_SSE_CONTROL 1
#endif

namespace quirelle
{
namespace
{

/** Port indices, as the bundle's description numbers them. */
enum Port : std::uint32_t
{
    leadLeft,
    leadRight,
    sidechainLeft,
    sidechainRight,
    outLeft,
    outRight,
    controlOn,
    controlSingers,
    controlVoicing,
    controlBlend,
    controlWidth,
    controlCharacter,
    controlHumanize,
    controlTuning,
    controlKey,
    statusKey,
    statusChord,
    statusSidechain,
    statusTuning,
    statusLag,
    latency,
    portCount
};

constexpr int controlCount = 9;

/** The parameters' ranges by control port, from controlOn on. */
constexpr std::array<ParameterRange, controlCount> controlRanges{
    ParameterRanges::on,       ParameterRanges::singers,  ParameterRanges::voicing,
    ParameterRanges::blend,    ParameterRanges::width,    ParameterRanges::character,
    ParameterRanges::humanize, ParameterRanges::tuning,   ParameterRanges::key};

/** Sets the floating-point unit to flush denormal results to zero and to read denormal
    inputs as zero while it lives, and restores the previous mode. */
class DenormalsOff
{
public:
    DenormalsOff() noexcept
    {
#ifdef QUIRELLE_HAS_SSE_CONTROL
        previous = _mm_getcsr();
        _mm_setcsr(previous | 0x8040u); // flush-to-zero and denormals-are-zero
#endif
    }
    ~DenormalsOff()
    {
#ifdef QUIRELLE_HAS_SSE_CONTROL
        _mm_setcsr(previous);
#endif
    }
    DenormalsOff(const DenormalsOff&) = delete;
    DenormalsOff& operator=(const DenormalsOff&) = delete;

private:
    unsigned int previous = 0;
};

/** One plug-in instance. */
struct Lv2Instance
{
    static constexpr int scratchLength = 256;

    HarmonyEngine engine;
    EngineSettings lastSettings;
    bool lastSettingsValid = false;
    std::array<float*, portCount> ports{};
    // Stand-ins for main audio ports a host left unconnected: silence in, output dropped.
    std::array<float, scratchLength> silence{};
    std::array<float, scratchLength> discard{};

    EngineSettings readSettings() const noexcept
    {
        std::array<float, controlCount> v{};
        for (int i = 0; i < controlCount; ++i)
        {
            const float* port = ports[controlOn + static_cast<std::uint32_t>(i)];
            const ParameterRange& range = controlRanges[static_cast<size_t>(i)];
            v[static_cast<size_t>(i)] =
                legalParameterValue(port != nullptr ? *port : range.defaultValue, range);
        }
        return settingsFromValues(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    }

    void run(std::uint32_t sampleCount) noexcept
    {
        DenormalsOff denormalsOff;

        const EngineSettings snapshot = readSettings();
        if (!lastSettingsValid || !sameSettings(snapshot, lastSettings))
        {
            engine.applySettings(snapshot);
            lastSettings = snapshot;
            lastSettingsValid = true;
        }

        // A stereo lead mixes to mono in the engine; a lone lead channel is the mono lead. A
        // sidechain with one channel connected is a mono sidechain, with none no sidechain.
        const float* in0 = ports[leadLeft];
        const float* in1 = ports[leadRight];
        if (in0 == nullptr)
            std::swap(in0, in1);
        const float* side0 = ports[sidechainLeft];
        const float* side1 = ports[sidechainRight];
        if (side0 == nullptr)
            std::swap(side0, side1);
        float* out0 = ports[outLeft];
        float* out1 = ports[outRight];
        if (out0 == nullptr)
            std::swap(out0, out1);

        const auto n = static_cast<int>(std::min<std::uint32_t>(sampleCount, 0x7fffffffu));
        if (in0 != nullptr && out0 != nullptr)
            engine.process(in0, in1, side0, side1, out0, out1, n);
        else
            runWithStandIns(in0, in1, side0, side1, out0, out1, n);

        publishStatus();
    }

    /** The engine over a host that left the lead or the output unconnected, in short runs
        through the silent and the discarded stand-in buffers. */
    void runWithStandIns(const float* in0, const float* in1, const float* side0,
                         const float* side1, float* out0, float* out1, int n) noexcept
    {
        for (int done = 0; done < n;)
        {
            const int length = std::min(scratchLength, n - done);
            const auto at = [done](const float* p) { return p != nullptr ? p + done : nullptr; };
            float* o0 = out0 != nullptr ? out0 + done : discard.data();
            float* o1 = out1 != nullptr ? out1 + done : nullptr;
            const float* i0 = in0 != nullptr ? in0 + done : silence.data();
            engine.process(i0, at(in1), at(side0), at(side1), o0, o1, length);
            done += length;
        }
    }

    static void write(float* port, float value) noexcept
    {
        if (port != nullptr)
            *port = value;
    }

    /** Key and chord as the status line names them: 0 none, 1 to 12 the major keys (or
        chords) on C to B, 13 to 24 the minor ones. */
    static float keyIndex(const KeyInfo& k) noexcept
    {
        if (!k.valid || k.pitchClass < 0)
            return 0.0f;
        return static_cast<float>(1 + k.pitchClass % 12 + (k.minor ? 12 : 0));
    }

    void publishStatus() noexcept
    {
        const bool sidechainActive = engine.sidechainActive();
        write(ports[statusKey], keyIndex(engine.currentKey));
        // The status line names the chord only while the sidechain carries a signal.
        write(ports[statusChord], sidechainActive ? keyIndex(engine.currentChord) : 0.0f);
        write(ports[statusSidechain], sidechainActive ? 1.0f : 0.0f);
        write(ports[statusTuning], engine.followSinger ? 1.0f : 0.0f);
        write(ports[statusLag], static_cast<float>(engine.lagSamples * 1000.0 / engine.sampleRate));
        // The dry lead is not delayed; the voices' lag is shown, not reported.
        write(ports[latency], 0.0f);
    }
};

// The rates the engine is designed for, from telephone quality to four times 96 kHz. A host
// running faster is refused: the engine would be prepared for 384 kHz and every voice would
// sing at the wrong pitch.
constexpr double lowestRate = quirelle::HarmonyEngine::minimumSampleRate;
constexpr double highestRate = quirelle::HarmonyEngine::maximumSampleRate;

/** The engine is sized and designed here, where a host expects allocation, and prepared
    afresh on every activation. */
struct Lv2Plugin
{
    Lv2Instance instance;
    double rate = 48000.0;
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const*)
{
    if (!(rate >= lowestRate && rate <= highestRate))
        return nullptr;
    auto* plugin = new (std::nothrow) Lv2Plugin;
    if (plugin == nullptr)
        return nullptr;
    try
    {
        plugin->rate = rate;
        plugin->instance.engine.prepare(rate);
    }
    catch (...)
    {
        delete plugin;
        return nullptr;
    }
    return plugin;
}

void connectPort(LV2_Handle handle, std::uint32_t port, void* data)
{
    if (port < portCount)
        static_cast<Lv2Plugin*>(handle)->instance.ports[port] = static_cast<float*>(data);
}

void activate(LV2_Handle handle)
{
    // As the framework processor is prepared before it plays: the engine starts afresh (its
    // buffers keep their sizes, so nothing is allocated) and the next block applies the
    // settings whatever they are.
    auto* plugin = static_cast<Lv2Plugin*>(handle);
    plugin->instance.engine.prepare(plugin->rate);
    plugin->instance.lastSettingsValid = false;
}

void run(LV2_Handle handle, std::uint32_t sampleCount)
{
    static_cast<Lv2Plugin*>(handle)->instance.run(sampleCount);
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle handle) { delete static_cast<Lv2Plugin*>(handle); }

const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor descriptor{QUIRELLE_LV2_URI, instantiate, connectPort, activate,
                                run,              deactivate,  cleanup,     extensionData};

} // namespace
} // namespace quirelle

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index)
{
    return index == 0 ? &quirelle::descriptor : nullptr;
}
