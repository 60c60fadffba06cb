// A seeded fuzzer for the plug-in's state reader. Every case is a state a host or a damaged
// file might hand over: the documented form cut, spliced and salted with hostile markup and
// numbers, a soup of markup pieces, random bytes behind a valid header, and deep nesting. Each
// goes through the processor's setStateInformation; after each, every parameter must hold a
// finite value in its range, the next saved state must be the documented form, and saving a
// restored state must give back the same bytes. A watchdog ends the run when one case takes
// longer than a few seconds (a hang).
//
// Usage: quirelle-state-fuzzer [--cases N] [--seconds S] [--seed X]
// Runs N cases or for S seconds, whichever ends first, prints the figures, and exits 0 only
// when no case failed. The same seed gives the same cases.

#include "plugin/QuirelleProcessor.h"
#include "tests/plugin/support/HostileStates.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace
{
using namespace quirelle;
using Clock = std::chrono::steady_clock;

/** A soup of markup pieces and numbers, which reaches the reader's rarer paths. */
juce::MemoryBlock markupSoup(std::mt19937& random)
{
    static const char* pieces[] = {
        "<PARAMS>", "</PARAMS>", "<params>", "<PARAM", "/>", ">", "<", "</", " id=\"", " value=\"",
        "\"", "'", "=", "blend", "width", "on", "key", "nan", "-", "1e", "9", ".", "<?", "?>",
        "<!--", "-->", "<![CDATA[", "]]>", "<!DOCTYPE", "&", "&amp;", "&#", ";", " ", "\t", "\n",
        "<?xml version=\"1.0\"?>", "<a>", "</a>", "\xef\xbb\xbf", "\xff"};
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 80)(random);
    for (int i = 0; i < count; ++i)
        text += pieces[random() % std::size(pieces)];
    return test::packedState(text);
}

/** Random bytes behind a valid header. */
juce::MemoryBlock randomBytes(std::mt19937& random)
{
    std::string text(std::uniform_int_distribution<size_t>(0, 600)(random), '\0');
    for (auto& c : text)
        c = static_cast<char>(random());
    return test::packedState(text);
}

/** A state nested deeper than any reader should follow, now and then beyond the size limit. */
juce::MemoryBlock deepNesting(std::mt19937& random)
{
    const int depth = std::uniform_int_distribution<int>(1, 30000)(random);
    std::string text = test::xmlDeclaration + "<PARAMS>";
    text.reserve(static_cast<size_t>(depth) * 7 + 100);
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    if (random() % 2 == 0)
        for (int i = 0; i < depth; ++i)
            text += "</a>";
    text += "</PARAMS>";
    return test::packedState(text);
}

std::string restoredAndSavedAgainProblem(QuirelleProcessor& p)
{
    juce::MemoryBlock first, second;
    p.getStateInformation(first);
    p.setStateInformation(first.getData(), static_cast<int>(first.getSize()));
    p.getStateInformation(second);
    return first == second ? std::string()
                           : "restoring the saved state changed it: "
                                 + juce::String::fromUTF8(static_cast<const char*>(first.getData()) + 8).toStdString()
                                 + " became "
                                 + juce::String::fromUTF8(static_cast<const char*>(second.getData()) + 8).toStdString();
}

std::string hex(const juce::MemoryBlock& data)
{
    return juce::String::toHexString(data.getData(), static_cast<int>(std::min<size_t>(data.getSize(), 400)), 0)
        .toStdString();
}
} // namespace

int main(int argc, char** argv)
{
    long maxCases = 30000;
    double maxSeconds = 60.0;
    std::uint32_t seed = 11;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string flag = argv[i];
        char* end = nullptr;
        const double value = std::strtod(argv[i + 1], &end);
        if (end == argv[i + 1] || *end != '\0' || !(value >= 0.0))
        {
            std::fprintf(stderr, "quirelle-state-fuzzer: %s needs a number, not '%s'\n", flag.c_str(), argv[i + 1]);
            return 2;
        }
        if (flag == "--cases") maxCases = static_cast<long>(value);
        else if (flag == "--seconds") maxSeconds = value;
        else if (flag == "--seed") seed = static_cast<std::uint32_t>(value);
        else
        {
            std::fprintf(stderr, "quirelle-state-fuzzer: unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (argc % 2 == 0)
    {
        std::fprintf(stderr, "quirelle-state-fuzzer: usage: [--cases N] [--seconds S] [--seed X]\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI framework;
    QuirelleProcessor processor;
    test::HostileStateGenerator generate(seed);
    std::mt19937 random(seed ^ 0x5eedu);

    // The watchdog: a case that runs for seconds is a hang.
    std::atomic<long> caseStarted{0};
    std::atomic<long> currentCase{-1};
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        while (!finished.load())
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const long started = caseStarted.load();
            const long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 Clock::now().time_since_epoch()).count();
            if (!finished.load() && started != 0 && now - started > 5000)
            {
                std::fprintf(stderr, "quirelle-state-fuzzer: case %ld (seed %u) runs for over 5 s: a hang\n",
                             currentCase.load(), seed);
                std::_Exit(3);
            }
        }
    });

    const auto start = Clock::now();
    long cases = 0, failures = 0, changed = 0;
    for (; cases < maxCases; ++cases)
    {
        if (std::chrono::duration<double>(Clock::now() - start).count() >= maxSeconds)
            break;

        juce::MemoryBlock data;
        switch (random() % 20)
        {
        case 0: case 1: case 2: data = markupSoup(random); break;
        case 3: case 4: data = randomBytes(random); break;
        case 5: data = deepNesting(random); break;
        default: data = generate.next(); break;
        }

        juce::MemoryBlock before, after;
        processor.getStateInformation(before);
        currentCase = cases;
        caseStarted = std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::now().time_since_epoch()).count();
        processor.setStateInformation(data.getData(), static_cast<int>(data.getSize()));
        caseStarted = 0;
        processor.getStateInformation(after);
        changed += after != before ? 1 : 0;

        std::string problem = test::liveValueProblem(processor.parameters);
        if (problem.empty())
            problem = test::savedStateProblem(after.getData(), after.getSize());
        if (problem.empty())
            problem = restoredAndSavedAgainProblem(processor);
        if (!problem.empty())
        {
            if (++failures <= 10)
                std::fprintf(stderr, "case %ld: %s\n  state (hex): %s\n", cases, problem.c_str(),
                             hex(data).c_str());
        }
    }
    finished = true;
    watchdog.join();

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("state fuzzer: %ld cases in %.1f s (seed %u), %ld changed the parameters, %ld failures\n",
                cases, seconds, seed, changed, failures);
    return failures == 0 && cases > 0 ? 0 : 1;
}
