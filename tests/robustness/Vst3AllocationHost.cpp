// A host process that loads the built VST3 bundle through the framework's VST3 host layer and
// counts every heap call made on its audio thread while the bundle processes blocks. A test
// that calls processBlock in its own process cannot see what the framework's VST3 wrapper
// does between the host and the plug-in; this one can, because the C library's allocator is
// replaced for the whole process, the bundle included.
//
// Usage: quirelle-vst3-allocation-host <bundle.vst3> [blocks]
// Prints the figures and exits 0 only when the audio thread made no heap call.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace
{
__thread bool countingHeapCalls = false;
std::atomic<long> heapCalls{0};

inline void noteHeapCall()
{
    if (countingHeapCalls)
        heapCalls.fetch_add(1, std::memory_order_relaxed);
}

/** Counts the heap calls this thread makes while it lives. */
struct CountHeapCalls
{
    CountHeapCalls() { countingHeapCalls = true; }
    ~CountHeapCalls() { countingHeapCalls = false; }
};
} // namespace

// The allocator of the whole process, the bundle's calls and the C++ runtime's included.
extern "C" {
void* malloc(size_t size)
{
    noteHeapCall();
    return __libc_malloc(size);
}
void free(void* p)
{
    if (p != nullptr)
        noteHeapCall();
    __libc_free(p);
}
void* calloc(size_t count, size_t size)
{
    noteHeapCall();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size)
{
    noteHeapCall();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size)
{
    noteHeapCall();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    noteHeapCall();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    noteHeapCall();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace
{
int fail(const juce::String& message)
{
    std::fprintf(stderr, "quirelle-vst3-allocation-host: %s\n", message.toRawUTF8());
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return fail("usage: quirelle-vst3-allocation-host <bundle.vst3> [blocks]");
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (blocks <= 0)
        return fail("the number of blocks must be positive");

    juce::ScopedJuceInitialiser_GUI framework;

    // The counter itself: a deliberate allocation on a counting thread must be seen, through
    // operator new and through the C allocator.
    {
        heapCalls = 0;
        std::thread([] {
            CountHeapCalls counting;
            delete new std::vector<float>(16);
            std::free(std::malloc(16));
        }).join();
        if (heapCalls.load() < 4)
            return fail("the heap-call counter does not see allocations");
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, argv[1]);
    if (types.size() != 1)
        return fail("no single plug-in in " + juce::String(argv[1]));

    constexpr double rate = 48000.0;
    constexpr int maxBlock = 512;
    juce::String error;
    auto plugin = format.createInstanceFromDescription(*types[0], rate, maxBlock, error);
    if (plugin == nullptr)
        return fail("cannot load the bundle: " + error);

    // Stereo in and out with the stereo sidechain on: the wrapper maps every input bus.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    if (!plugin->setBusesLayout(layout))
        return fail("the bundle refuses stereo with a stereo sidechain");
    plugin->prepareToPlay(rate, maxBlock);

    const int channels = plugin->getTotalNumInputChannels();
    juce::AudioBuffer<float> buffer(std::max(channels, plugin->getTotalNumOutputChannels()), maxBlock);
    juce::MidiBuffer midi;
    const int sizes[] = {512, 256, 480, 64, 511, 128};

    long blocksWithHeapCalls = 0;
    long totalHeapCalls = 0;
    int firstBlockWithHeapCalls = -1;
    float peak = 0.0f;
    long warmUpHeapCalls = 0;
    std::thread audio([&] {
        double phase = 0.0;
        for (int b = -1; b < blocks; ++b)
        {
            const int n = sizes[(b + 6) % 6];
            buffer.setSize(buffer.getNumChannels(), n, false, false, true);
            for (int i = 0; i < n; ++i)
            {
                const float lead = 0.3f * static_cast<float>(std::sin(phase));
                const float chord = 0.2f * static_cast<float>(std::sin(phase * 0.75));
                phase += 2.0 * juce::MathConstants<double>::pi * 220.0 / rate;
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    buffer.setSample(c, i, c < 2 ? lead : chord);
            }

            heapCalls = 0;
            {
                CountHeapCalls counting;
                plugin->processBlock(buffer, midi);
            }
            const long calls = heapCalls.load();
            if (b < 0)
            {
                // The framework's host layer (this process's side, not the bundle) grows its
                // list of channel pointers in its first block; that block is counted apart.
                warmUpHeapCalls = calls;
                continue;
            }
            totalHeapCalls += calls;
            blocksWithHeapCalls += calls > 0 ? 1 : 0;
            if (calls > 0 && firstBlockWithHeapCalls < 0)
                firstBlockWithHeapCalls = b;
            peak = std::max(peak, buffer.getMagnitude(0, n));
        }
    });
    audio.join();
    plugin->releaseResources();

    std::printf("blocks processed: %d after one warm-up block (%ld heap calls, the host layer's)\n"
                "blocks with heap calls on the audio thread: %ld (the first: %d)\n"
                "heap calls on the audio thread: %ld\npeak output: %g\n",
                blocks, warmUpHeapCalls, blocksWithHeapCalls, firstBlockWithHeapCalls,
                totalHeapCalls, static_cast<double>(peak));
    if (!(peak > 0.0f && std::isfinite(peak)))
        return fail("the bundle produced no sound");
    return totalHeapCalls == 0 ? 0 : 1;
}
