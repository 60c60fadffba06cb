#pragma once

// The built LV2 plug-in's binary opened in this process, as a host opens it: dlopen, the
// descriptor, one instance with its ports connected by the test.

#include <lv2/core/lv2.h>

#include <array>
#include <cstdint>
#include <string>

namespace quirelle::test
{

/** The port indices the bundle's description gives. */
namespace Lv2Ports
{
inline constexpr std::uint32_t leadLeft = 0, leadRight = 1, sidechainLeft = 2,
                               sidechainRight = 3, outLeft = 4, outRight = 5, firstControl = 6,
                               statusKey = 15, statusChord = 16, statusSidechain = 17,
                               statusTuning = 18, statusLag = 19, latency = 20, count = 21;
}

/** The control ports' values in the parameters' own units, in port order from port 6: on,
    singers, voicing, blend, width, character, humanize, tuning, key. */
using Lv2Controls = std::array<float, 9>;

/** The parameters' defaults as the bundle declares them. */
inline constexpr Lv2Controls lv2Defaults{1.0f, 3.0f, 0.0f, -8.0f, 70.0f, 50.0f, 50.0f, 0.0f, 0.0f};

/** The binary of the built bundle, opened with dlopen, and its descriptor. */
class Lv2Binary
{
public:
    Lv2Binary();
    ~Lv2Binary();
    Lv2Binary(const Lv2Binary&) = delete;
    Lv2Binary& operator=(const Lv2Binary&) = delete;

    /** The descriptor for the bundle's URI, or null with error() telling why. */
    const LV2_Descriptor* descriptor() const { return desc; }
    const std::string& error() const { return failure; }

private:
    void* library = nullptr;
    const LV2_Descriptor* desc = nullptr;
    std::string failure;
};

/** One instance at a rate, with storage for its control ports (connected at creation: the
    nine inputs at their defaults and the six outputs). Audio ports are connected by the
    test. */
class Lv2Plugin
{
public:
    Lv2Plugin(const Lv2Binary& binary, double sampleRate);
    ~Lv2Plugin();
    Lv2Plugin(const Lv2Plugin&) = delete;
    Lv2Plugin& operator=(const Lv2Plugin&) = delete;

    bool valid() const { return handle != nullptr; }
    void connect(std::uint32_t port, void* data);
    void activate();
    void run(std::uint32_t samples);

    Lv2Controls controls = lv2Defaults;
    /** status key, chord, sidechain, tuning, lag, latency. */
    std::array<float, 6> outputs{};

private:
    const LV2_Descriptor* desc = nullptr;
    LV2_Handle handle = nullptr;
    bool active = false;
};

} // namespace quirelle::test
