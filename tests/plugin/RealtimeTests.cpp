// The audio path must never touch the heap. Global new and delete are replaced for this test
// binary; they count calls made on a thread while a guard is set on it.

#include "plugin/QuirelleProcessor.h"
#include "tests/plugin/support/Lv2Binary.h"
#include "tests/support/Signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <cstdlib>
#include <new>

namespace
{
// Measures heap use by routing the global new and delete operators through counting wrappers
// around malloc, aligned_alloc and free. A HeapCallCounter clears the shared total and sets this
// flag, which belongs to one thread, so work on other threads is not counted. The tests prepare
// their audio and connections first, open a counter just around the processing call and expect a
// total of zero. Both audio tests repeat this over uneven block sizes and between parameter
// changes. A deliberate allocation, and the creation of an LV2 instance, show that the counter
// does see calls.
thread_local bool countingHeapCalls = false;
std::atomic<long> heapCalls{0};

void* countedAllocate(std::size_t size)
{
    if (countingHeapCalls)
        heapCalls.fetch_add(1);
    // malloc may return null for a size of 0, while operator new must return a valid pointer, so
    // at least one byte is requested.
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* countedAllocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (countingHeapCalls)
        heapCalls.fetch_add(1);
    const auto a = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a))
        return p;
    throw std::bad_alloc();
}

// Blocks from malloc and aligned_alloc can both go to free, so this one function serves all the
// delete forms below. Deleting null is not counted because it does not touch the heap.
void countedFree(void* p) noexcept
{
    if (p != nullptr && countingHeapCalls)
        heapCalls.fetch_add(1);
    std::free(p);
}

/** Counts heap calls made on this thread while it lives. */
class HeapCallCounter
{
public:
    // Counters must not be nested or overlap: a second one resets the total, and its destructor
    // switches counting off for the first as well.
    HeapCallCounter()
    {
        heapCalls = 0;
        countingHeapCalls = true;
    }
    ~HeapCallCounter() { countingHeapCalls = false; }
    long calls() const { return heapCalls.load(); }
};
} // namespace

// Replacement operators must be declared in the global namespace, which is why the unnamed one
// closes above.
void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
// The compiler picks the align_val_t forms for types aligned more strictly than plain new
// guarantees.
void* operator new(std::size_t size, std::align_val_t a) { return countedAllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAllocateAligned(size, a); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// Which delete form is called depends on the type and the compiler, so the sized and aligned ones
// are replaced too. Their extra arguments are not needed by free.
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }

namespace quirelle
{
namespace
{

TEST(Realtime, CounterCatchesADeliberateAllocation)
{
    long calls = 0;
    {
        HeapCallCounter counter;
        auto* leak = new std::vector<float>(16);
        delete leak;
        // Read while the counter is still alive and checked after it is gone. The vector object
        // and its 16 floats take one allocation each, and the matching frees count as well, so the
        // total is at least 2.
        calls = counter.calls();
    }
    EXPECT_GE(calls, 2);
}

TEST(Realtime, ProcessBlockNeverTouchesTheHeap)
{
    QuirelleProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    ASSERT_TRUE(p.setBusesLayout(layout));

    constexpr double rate = 48000.0;
    // 1024 is the largest entry in blockSizes, so no block exceeds the size announced here.
    p.prepareToPlay(rate, 1024);

    const std::vector<test::Note> melody = {{220.0, 0.5}, {261.63, 0.5}, {329.63, 0.5},
                                            {0.0, 0.3},   {293.66, 0.7}, {246.94, 0.6}};
    const auto lead = test::sungMelody(melody, rate);
    // The sidechain is requested at the lead's length so that one index can serve both.
    const auto side = test::harmonicTone(130.81, rate, static_cast<int>(lead.size()), 10, 0.3f);

    juce::AudioBuffer<float> buffer(4, 1024);
    juce::MidiBuffer midi;
    size_t position = 0;
    const int blockSizes[] = {512, 1, 37, 1024, 0, 256, 480, 3, 700};
    auto runBlocks = [&](int count) {
        for (int b = 0; b < count; ++b)
        {
            const int n = blockSizes[b % 9];
            // Goes back to the start before a block would run past the end of the lead.
            if (position + static_cast<size_t>(n) > lead.size())
                position = 0;
            // The last argument lets the buffer keep its memory when the size shrinks. This and
            // the filling below happen before the counter opens, so they are not part of the
            // measurement.
            buffer.setSize(4, n, false, false, true);
            for (int i = 0; i < n; ++i)
            {
                const size_t k = position + static_cast<size_t>(i);
                buffer.setSample(0, i, lead[k]);
                buffer.setSample(1, i, lead[k]);
                buffer.setSample(2, i, side[k]);
                buffer.setSample(3, i, side[k]);
            }
            position += static_cast<size_t>(n);
            HeapCallCounter counter;
            p.processBlock(buffer, midi);
            // The total is read as an argument, before any failure text is built. A failed
            // assertion leaves only this lambda, so the later runs still take place.
            ASSERT_EQ(counter.calls(), 0) << "block " << b << " of " << n << " samples";
        }
    };

    auto set = [&](const char* id, float value) {
        auto* parameter = p.parameters.getParameter(id);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    };

    // The nine sizes add up to 3013 samples, so 300 blocks cover 99979 samples, a little over two
    // seconds at 48 kHz.
    runBlocks(300);
    // Parameter moves reconfigure the engine inside the next block.
    set("voicing", 3.0f);
    set("key", 8.0f);
    set("singers", 1.0f);
    runBlocks(100);
    set("on", 0.0f);
    set("blend", 0.0f);
    runBlocks(100);
    set("on", 1.0f);
    set("tuning", 2.0f);
    runBlocks(300);
}

TEST(Realtime, Lv2RunNeverTouchesTheHeap)
{
    test::Lv2Binary binary;
    ASSERT_NE(binary.descriptor(), nullptr) << binary.error();
    constexpr double rate = 44100.0;

    // Heap calls made inside the binary are counted too: creating an instance allocates.
    long instantiateCalls = 0;
    // Held in an optional so that construction can happen inside the counter's scope while the
    // plug-in outlives it.
    std::optional<test::Lv2Plugin> plugin;
    {
        HeapCallCounter counter;
        plugin.emplace(binary, rate);
        instantiateCalls = counter.calls();
    }
    ASSERT_TRUE(plugin->valid());
    // Without this check, a count of zero during run could also mean that the binary uses other
    // operators than the ones replaced here.
    EXPECT_GT(instantiateCalls, 0);

    const auto lead = test::sungMelody({{220.0, 0.5}, {329.63, 0.5}, {0.0, 0.3}, {293.66, 0.7}}, rate);
    const auto side = test::harmonicTone(130.81, rate, static_cast<int>(lead.size()), 10, 0.3f);
    std::vector<float> in(lead), sidechain(side), left(lead.size()), right(lead.size());
    plugin->connect(test::Lv2Ports::leadRight, in.data());
    plugin->connect(test::Lv2Ports::sidechainRight, sidechain.data());
    plugin->activate();

    size_t position = 0;
    const std::uint32_t blockSizes[] = {512, 1, 37, 4096, 0, 256, 480, 3, 700};
    auto runBlocks = [&](int count) {
        for (int b = 0; b < count; ++b)
        {
            const std::uint32_t n = blockSizes[b % 9];
            if (position + n > lead.size())
                position = 0;
            // Hosts connect ports afresh before a block; the left lead and sidechain stay
            // unconnected here and then take turns.
            plugin->connect(test::Lv2Ports::leadLeft, b % 3 == 0 ? nullptr : in.data() + position);
            plugin->connect(test::Lv2Ports::leadRight, in.data() + position);
            plugin->connect(test::Lv2Ports::sidechainLeft,
                            b % 2 == 0 ? nullptr : sidechain.data() + position);
            plugin->connect(test::Lv2Ports::sidechainRight, sidechain.data() + position);
            plugin->connect(test::Lv2Ports::outLeft, b % 5 == 0 ? nullptr : left.data() + position);
            plugin->connect(test::Lv2Ports::outRight, right.data() + position);
            position += n;
            // Opened after the connect calls, so only run is measured.
            HeapCallCounter counter;
            plugin->run(n);
            ASSERT_EQ(counter.calls(), 0) << "block " << b << " of " << n << " samples";
        }
    };

    runBlocks(300);
    // Control moves reconfigure the engine inside the next block.
    plugin->controls[2] = 3.0f;  // voicing
    plugin->controls[8] = 8.0f;  // key
    plugin->controls[1] = 1.0f;  // singers
    runBlocks(100);
    plugin->controls[0] = 0.0f;  // on
    // Never set back, so the last 300 blocks run with NaN here as well, after the plug-in is
    // switched on again.
    plugin->controls[3] = std::numeric_limits<float>::quiet_NaN(); // blend
    runBlocks(100);
    plugin->controls[0] = 1.0f;
    plugin->controls[7] = 2.0f;  // tuning
    runBlocks(300);
}

} // namespace
} // namespace quirelle
