// Hosts that prepare the plug-in on one thread while their audio thread runs it. Ardour 7.3
// does this at every session start: its editor thread activates the VST3 plug-in
// (PluginInsert::activate, so prepareToPlay) while its process thread, on the first cycle,
// switches the sidechain bus off, which deactivates and activates the plug-in again
// (VST3PI::enable_io, so prepareToPlay) and then processes. Two preparations building the
// engine's buffers at once, or a block running on buffers a preparation is replacing, wrote
// into freed memory: garbage samples in the export and aborts in the allocator.

#include "plugin/QuirelleProcessor.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quirelle
{
namespace
{

struct HostThreadCase
{
    const char* name;
    bool wrapperHoldsCallbackLock; // the VST3 wrapper does; a host calling processBlock itself does
                                   // not
};

class HostThreads : public testing::TestWithParam<HostThreadCase>
{
};

TEST_P(HostThreads, PreparingOnAnotherThreadWhileBlocksRunNeverCorruptsTheOutput)
{
    const HostThreadCase& c = GetParam();
    QuirelleProcessor p;
    p.setRateAndBufferSizeDetails(48000.0, 1024);
    p.prepareToPlay(48000.0, 1024);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<long> badSamples{0};
    std::atomic<float> firstBad{0.0f};
    juce::CriticalSection unusedLock;

    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(4, 1024);
            juce::MidiBuffer midi;
            long n = 0;
            while (!stop.load())
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 1024; ++i)
                        buffer.setSample(ch, i,
                                         0.5f * static_cast<float>(std::sin(0.0412 * (n + i))));
                buffer.clear(2, 0, 1024);
                buffer.clear(3, 0, 1024);
                {
                    juce::GenericScopedLock<juce::CriticalSection> lock(
                        c.wrapperHoldsCallbackLock ? p.getCallbackLock() : unusedLock);
                    p.processBlock(buffer, midi);
                }
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 1024; ++i)
                    {
                        const float y = buffer.getSample(ch, i);
                        if (!(std::abs(y) <= 4.0f) && badSamples.fetch_add(1) == 0)
                            firstBad.store(y);
                    }
                n += 1024;
                blocks.fetch_add(1);
            }
        });

    // The editor thread prepares again and again, at rates that resize the engine's buffers.
    const double rates[] = {44100.0, 96000.0, 22050.0, 192000.0, 48000.0};
    for (int k = 0; k < 60; ++k)
    {
        const double rate = rates[k % 5];
        p.setRateAndBufferSizeDetails(rate, 1024);
        p.prepareToPlay(rate, 1024);
        std::this_thread::yield();
    }
    while (blocks.load() < 200)
        std::this_thread::yield();
    stop.store(true);
    audio.join();

    EXPECT_EQ(badSamples.load(), 0) << "first bad output sample " << firstBad.load();
}

INSTANTIATE_TEST_SUITE_P(Table, HostThreads,
                         testing::Values(HostThreadCase{"WrapperLocksEachBlock", true},
                                         HostThreadCase{"HostCallsDirectly", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(HostThreads, ABlockBeforeAnyPreparationPassesTheDryLead)
{
    QuirelleProcessor p;
    juce::AudioBuffer<float> buffer(4, 256);
    buffer.clear();
    for (int i = 0; i < 256; ++i)
        buffer.setSample(0, i, 0.25f), buffer.setSample(1, i, -0.25f);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getSample(0, 100), 0.25f);
    EXPECT_EQ(buffer.getSample(1, 100), -0.25f);
}

} // namespace
} // namespace quirelle
