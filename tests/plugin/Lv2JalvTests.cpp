// The built LV2 bundle in jalv, a real-time LV2 host, on a JACK server with the dummy backend
// (no sound card): a file player feeds the lead and the sidechain, a recorder takes the output,
// and the recording must hold the render tool's samples for the same input stream and settings.

#include "plugin/QuirelleProcessor.h"
#include "tests/plugin/support/ToolTestSupport.h"
#include "tests/support/Signals.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <sys/file.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quirelle
{
namespace
{
constexpr double sampleRate = 48000.0;
constexpr int jackPeriod = 512;

/** Runs a short command to its end (killed after `timeoutMs`); its output, or an empty
    optional if it failed. */
std::optional<juce::String> runCommand(const std::vector<std::string>& args,
                                       const std::vector<std::string>& extraEnv,
                                       const juce::File& log, int timeoutMs = 10000)
{
    const test::ProgramRun run = test::runProgram(args, extraEnv, log, timeoutMs);
    if (!run.finished || run.exitCode != 0)
        return std::nullopt;
    return run.output;
}

void writeWav(const juce::File& file, const std::vector<std::vector<float>>& channels)
{
    test::writeWav(file, channels, sampleRate, 32);
}

std::vector<float> withLeadingZeros(const std::vector<float>& x, size_t zeros)
{
    std::vector<float> y(zeros, 0.0f);
    y.insert(y.end(), x.begin(), x.end());
    return y;
}

/** The lag at which `recording` best matches the first `length` samples of `dry`, by
    cross-correlation normalised by the recording's energy under the window. */
int bestLag(const float* recording, int recordingLength, const std::vector<float>& dry, int length)
{
    int best = -1;
    double bestScore = 0.0;
    for (int lag = 0; lag + length <= recordingLength; ++lag)
    {
        double dot = 0.0, energy = 0.0;
        for (int i = 0; i < length; ++i)
        {
            dot += static_cast<double>(recording[lag + i]) * dry[static_cast<size_t>(i)];
            energy += static_cast<double>(recording[lag + i]) * recording[lag + i];
        }
        const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

/** Largest difference between `recording` from `offset` and `render` from `renderOffset`,
    over `length` samples of both channels; infinity where a sample is not a number on one
    side only (std::max would pass over it). */
float largestDifference(const juce::AudioBuffer<float>& recording, int offset,
                        const juce::AudioBuffer<float>& render, int renderOffset, int length)
{
    float largest = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < length; ++i)
        {
            const float x = recording.getSample(ch, offset + i);
            const float y = render.getSample(ch, renderOffset + i);
            if (std::isnan(x) != std::isnan(y))
                return std::numeric_limits<float>::infinity();
            if (!std::isnan(x) && x != y)
                largest = std::max(largest, std::abs(x - y));
        }
    return largest;
}

/** The linked-in processor as jalv runs it (main and sidechain pairs, periods of 512 samples)
    with `settings` (ID=VALUE in the parameter's units), fed `zeros` silent samples and then
    the lead and the sidechain: how many samples of its output, from the lead's start, equal
    `recording` from `lag` within 1e-6 (it stops at the first period that differs). */
int samplesMatched(int zeros, const std::vector<float>& lead, const std::vector<float>& side,
                   const std::vector<float>& sideRight, const std::vector<std::string>& settings,
                   const juce::AudioBuffer<float>& recording, int lag)
{
    QuirelleProcessor processor;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(processor.setBusesLayout(layout));
    for (const auto& setting : settings)
    {
        const juce::String id = juce::String(setting).upToFirstOccurrenceOf("=", false, false);
        const float value =
            juce::String(setting).fromFirstOccurrenceOf("=", false, false).getFloatValue();
        for (auto* p : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p);
                ranged != nullptr && ranged->getParameterID() == id)
                ranged->setValueNotifyingHost(ranged->convertTo0to1(value));
    }
    processor.prepareToPlay(sampleRate, jackPeriod);

    const int length = static_cast<int>(lead.size());
    juce::AudioBuffer<float> buffer(4, jackPeriod);
    juce::MidiBuffer midi;
    for (int start = 0; start < zeros + length; start += jackPeriod)
    {
        const int n = std::min(jackPeriod, zeros + length - start);
        buffer.setSize(4, n, false, false, true);
        buffer.clear();
        for (int i = 0; i < n; ++i)
        {
            const int k = start + i - zeros;
            if (k < 0)
                continue;
            const auto at = static_cast<size_t>(k);
            buffer.setSample(0, i, lead[at]);
            buffer.setSample(1, i, lead[at]);
            buffer.setSample(2, i, side[at]);
            buffer.setSample(3, i, sideRight[at]);
        }
        processor.processBlock(buffer, midi);
        for (int i = 0; i < n; ++i)
        {
            const int k = start + i - zeros;
            if (k < 0)
                continue;
            for (int ch = 0; ch < 2; ++ch)
                if (!(std::abs(buffer.getSample(ch, i) - recording.getSample(ch, lag + k)) <= 1e-6f))
                    return k; // a NaN on either side differs too
        }
    }
    return length;
}

/** A way of running jalv, and the settings it gives the plug-in. */
struct JalvCase
{
    const char* name;
    std::vector<std::string> command;  // up to the control values and the plug-in's URI
    std::vector<std::string> settings; // ID=VALUE, in the parameter's units
    bool needsDisplay;
};

void PrintTo(const JalvCase& c, std::ostream* os) { *os << c.name; }

class JalvOnJack : public testing::TestWithParam<JalvCase>
{
protected:
    void SetUp() override
    {
        // Debian packages: jalv, jackd2 (jackd, jack_lsp, jack_connect), sndfile-tools
        // (sndfile-jackplay, which plays a file sample for sample, where jack-tools' jack-play
        // resamples even at equal rates), jack-tools (jack-record, which writes float WAV).
        for (const std::string tool : {"jackd", "jack_lsp", "jack_connect", "sndfile-jackplay",
                                       "jack-record", GetParam().command.front().c_str()})
            if (!test::onPath(tool))
                GTEST_SKIP() << tool << " is not installed (Debian packages jalv, jackd2, "
                             << "sndfile-tools, jack-tools)";
        if (GetParam().needsDisplay &&
            juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
            GTEST_SKIP() << GetParam().command.front()
                         << " needs an X display (run under xvfb-run)";

        // One JACK server at a time on the machine: the servers share one registry of shared
        // memory, and a client of one has been seen failing to open ("Cannot open ... client")
        // while another test process started its server beside it. The lock goes with the
        // process, so a test that dies does not leave it held.
        const auto lockPath = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getChildFile("quirelle-jack-tests.lock")
                                  .getFullPathName();
        lockFd = ::open(lockPath.toRawUTF8(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        ASSERT_GE(lockFd, 0) << lockPath;
        ASSERT_EQ(::flock(lockFd, LOCK_EX), 0) << lockPath;

        folder =
            juce::File::getSpecialLocation(juce::File::tempDirectory)
                .getNonexistentChildFile("quirelle-jalv-test-" + juce::String(getpid()), {}, false);
        ASSERT_TRUE(folder.createDirectory());
        static int counter = 0;
        server = "quirelle-jalv-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        env = {"JACK_DEFAULT_SERVER=" + server, "JACK_NO_START_SERVER=1",
               "LV2_PATH=" + juce::File(QUIRELLE_LV2_BUNDLE)
                                 .getParentDirectory()
                                 .getFullPathName()
                                 .toStdString()};
    }

    void TearDown() override
    {
        stopAll();
        if (folder.exists())
            folder.deleteRecursively();
        if (lockFd >= 0)
            ::close(lockFd); // and with it the lock
        lockFd = -1;
    }

    /** Stops the clients, newest first, then the server. */
    void stopAll()
    {
        for (auto it = clients.rbegin(); it != clients.rend(); ++it)
            (*it)->stop();
        clients.clear();
        if (jackd != nullptr)
            jackd->stop();
        jackd.reset();
    }

    juce::File file(const std::string& name) const { return folder.getChildFile(name); }
    std::string path(const std::string& name) const
    {
        return file(name).getFullPathName().toStdString();
    }

    /** The server's port list, or an empty optional while it does not answer. */
    std::optional<juce::StringArray> ports()
    {
        const auto listed = runCommand({"jack_lsp"}, env, file("jack_lsp.log"));
        if (!listed)
            return std::nullopt;
        return juce::StringArray::fromLines(*listed);
    }

    /** Waits until every port in `wanted` is registered, or `owner`, when given, has ended. */
    bool waitForPorts(const juce::StringArray& wanted, int timeoutMs = 10000,
                      test::Process* owner = nullptr)
    {
        const auto deadline =
            juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            if (owner != nullptr && !owner->running())
                return false;
            const auto listed = ports();
            if (listed && std::all_of(wanted.begin(), wanted.end(),
                                      [&](const auto& p) { return listed->contains(p); }))
                return true;
            juce::Thread::sleep(50);
        }
        return false;
    }

    /** Connects two ports. A client's ports appear as soon as it registers them, but the
        server refuses to connect them until the client is activated, a moment later (or much
        later on a busy machine): a refusal is tried again for up to 10 s. */
    testing::AssertionResult connect(const juce::String& from, const juce::String& to)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 10000;
        for (;;)
        {
            const test::ProgramRun run =
                test::runProgram({"jack_connect", from.toStdString(), to.toStdString()}, env,
                                 file("jack_connect.log"), 10000);
            if (run.finished && run.exitCode == 0)
                return testing::AssertionSuccess();
            if (juce::Time::getMillisecondCounter() >= deadline)
                return testing::AssertionFailure()
                       << "jack_connect " << from << " " << to << ": " << run.output;
            juce::Thread::sleep(50);
        }
    }

    test::Process& start(const std::vector<std::string>& args, const std::string& log)
    {
        clients.push_back(std::make_unique<test::Process>(args, env, file(log), juce::File(), true));
        return *clients.back();
    }

    /** The render tool on lead.wav and side.wav, with `settings` as --set arguments. */
    juce::AudioBuffer<float> render(const std::vector<std::string>& options, const std::string& out)
    {
        std::vector<std::string> args{QUIRELLE_RENDER_TOOL, path("lead.wav"), path(out),
                                      "--sidechain", path("side.wav")};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = runCommand(args, {}, file("render.log"), 60000);
        EXPECT_TRUE(run.has_value()) << file("render.log").loadFileAsString();
        return test::readWav(file(out)).samples;
    }

    int lockFd = -1;
    juce::File folder;
    std::string server;
    std::vector<std::string> env;
    std::unique_ptr<test::Process> jackd;
    std::vector<std::unique_ptr<test::Process>> clients;
};

TEST_P(JalvOnJack, RecordingOfTheHostedPluginIsTheRenderToolsOutput)
{
    const std::vector<std::string>& settings = GetParam().settings;
    // Input: a sung lead on both main channels and piano chords on the sidechain pair, in one
    // four-channel file, with half a second of silence after it.
    std::vector<test::Note> notes;
    for (int midi : {57, 61, 64, 66, 64})
        notes.push_back({test::midiToHz(midi), 0.4});
    auto lead = test::sungMelody(notes, sampleRate);
    auto side = test::pianoChords({test::triadVoicing(57, false, 0, true, 2.0)}, sampleRate);
    const size_t fileLength = static_cast<size_t>(2.5 * sampleRate);
    lead.resize(fileLength, 0.0f);
    side.resize(fileLength, 0.0f);
    auto sideRight = side;
    for (float& v : sideRight)
        v *= 0.7f;
    writeWav(file("input.wav"), {lead, lead, side, sideRight});

    // A server that runs its clients one cycle behind drops a late client's cycle on a busy
    // machine, which breaks the stream the plug-in saw: the server runs synchronously and
    // waits up to 20 s for every client. A capture broken all the same is taken again, at
    // most three times in all.
    juce::AudioBuffer<float> recording;
    int lag = -1, zeros = -1, bestMatched = -1, bestZeros = -1, searched = 0;
    const int length = static_cast<int>(fileLength);
    for (int attempt = 1; attempt <= 3 && zeros < 0; ++attempt)
    {
        stopAll();
        jackd = std::make_unique<test::Process>(
            std::vector<std::string>{"jackd", "--no-realtime", "--sync", "--timeout", "20000",
                                     "-n", server, "-d", "dummy", "-r", "48000", "-p",
                                     std::to_string(jackPeriod)},
            env, file("jackd.log"), juce::File(), true);
        ASSERT_TRUE(jackd->started());
        ASSERT_TRUE(waitForPorts({"system:playback_1"})) << jackd->output();

        // Settings for jalv (-c SYMBOL=VALUE: the control ports' symbols are the parameter IDs
        // and take the parameters' own units) and the same for the render tool.
        std::vector<std::string> jalvArgs = GetParam().command;
        for (const auto& s : settings)
            jalvArgs.insert(jalvArgs.end(), {"-c", s});
        jalvArgs.push_back(QUIRELLE_LV2_URI);

        const auto setUp = juce::Time::getMillisecondCounterHiRes();
        const juce::StringArray jalvPorts{"quirelle:lead_left",      "quirelle:lead_right",
                                          "quirelle:sidechain_left", "quirelle:sidechain_right",
                                          "quirelle:out_left",       "quirelle:out_right"};
        test::Process& jalv = start(jalvArgs, "jalv.log");
        if (!waitForPorts(jalvPorts, 10000, &jalv))
        {
            // A client that cannot open its connection to a server that answers others
            // (jalv: "Failed to connect to audio system") says nothing about the plug-in: the
            // attempt starts again with a new server.
            const juce::String output = jalv.output();
            ASSERT_TRUE(attempt < 3 && output.contains("Failed to connect to audio system"))
                << output;
            continue;
        }

        // The player waits for a newline before it starts the file; meanwhile it sends silence.
        test::Process& player = start({"sndfile-jackplay", "-w", path("input.wav")}, "player.log");
        ASSERT_TRUE(waitForPorts({"jackplay:out_4"})) << player.output();
        for (int ch = 1; ch <= 4; ++ch)
            ASSERT_TRUE(connect("jackplay:out_" + juce::String(ch), jalvPorts[ch - 1]));

        const int recordSeconds = 4;
        test::Process& recorder = start({"jack-record", "-f", "0x10006", "-n", "2", "-t",
                                   std::to_string(recordSeconds), path("recording.wav")},
                                  "recorder.log");
        ASSERT_TRUE(recorder.started());
        // jack-record names its client after its process.
        juce::String recorderClient;
        {
            const auto deadline = juce::Time::getMillisecondCounter() + 10000;
            while (recorderClient.isEmpty() && juce::Time::getMillisecondCounter() < deadline)
            {
                if (const auto listed = ports())
                    for (const auto& p : *listed)
                        if (p.startsWith("jack-record-") && p.endsWith(":in_2"))
                            recorderClient = p.upToFirstOccurrenceOf(":", false, false);
                juce::Thread::sleep(20);
            }
        }
        ASSERT_TRUE(recorderClient.isNotEmpty()) << recorder.output();
        const double recorderUpSeconds = (juce::Time::getMillisecondCounterHiRes() - setUp) / 1000.0;
        ASSERT_TRUE(connect("quirelle:out_left", recorderClient + ":in_1"));
        ASSERT_TRUE(connect("quirelle:out_right", recorderClient + ":in_2"));

        player.send("\n");
        EXPECT_TRUE(player.finishesCleanly(10000)) << player.output();
        ASSERT_TRUE(recorder.finishesCleanly((recordSeconds + 10) * 1000)) << recorder.output();
        jalv.stop();
        jackd->stop();
        EXPECT_FALSE(jalv.output().contains("nknown control")) << jalv.output();

        recording = test::readWav(file("recording.wav")).samples;
        ASSERT_EQ(recording.getNumChannels(), 2);
        ASSERT_GE(recording.getNumSamples(), recordSeconds * static_cast<int>(sampleRate));

        // The dry lead passes at unity and the voices enter only tens of milliseconds into a note,
        // so the first 10 ms of the lead find where the file starts in the recording, exactly.
        const int onsetLength = static_cast<int>(0.01 * sampleRate);
        lag =
            bestLag(recording.getReadPointer(0), recording.getNumSamples(), lead, onsetLength);
        ASSERT_GE(lag, 0);
        for (int i = 0; i < onsetLength; ++i)
            ASSERT_NEAR(recording.getSample(0, lag + i), lead[static_cast<size_t>(i)], 1e-6f)
                << "the recording's onset at " << lag << " is not the dry lead";
        ASSERT_LE(lag + length, recording.getNumSamples()) << "the recording ended before the file";
        // JACK runs every client on the same periods, so the file started on a period boundary of
        // the recording.
        ASSERT_EQ(lag % jackPeriod, 0);

        // Before the file the plug-in processed N silent samples since jalv activated it, and the
        // voices' slow random wander runs through silence too, so the output depends on N. N is
        // the lag plus the periods between the plug-in's activation and the recorder's, which may
        // come in either order: a whole number of periods, well within the set-up time past the
        // lag. Each candidate runs through the linked-in processor until its output leaves the
        // recording; one must give all of it (now and then two neighbouring silences leave the
        // voices in states that sing the same).
        const int latest =
            (lag + static_cast<int>((recorderUpSeconds + 1.0) * sampleRate)) / jackPeriod;
        bestMatched = -1;
        bestZeros = -1;
        for (int periods = 0; periods <= latest && zeros < 0; ++periods)
        {
            const int matched =
                samplesMatched(periods * jackPeriod, lead, side, sideRight, settings, recording, lag);
            if (matched == length)
                zeros = periods * jackPeriod;
            if (matched > bestMatched)
                std::tie(bestMatched, bestZeros) = std::make_pair(matched, periods * jackPeriod);
        }
        searched = latest * jackPeriod;
    }
    ASSERT_GE(zeros, 0) << "no silence of up to " << searched
                        << " samples gives the recording; the closest, " << bestZeros
                        << ", gives its first " << bestMatched << " samples of " << length;
    RecordProperty("silent_samples", zeros);

    // The render tool on that stream gives the whole recording.
    writeWav(file("lead.wav"), {withLeadingZeros(lead, static_cast<size_t>(zeros)),
                                withLeadingZeros(lead, static_cast<size_t>(zeros))});
    writeWav(file("side.wav"), {withLeadingZeros(side, static_cast<size_t>(zeros)),
                                withLeadingZeros(sideRight, static_cast<size_t>(zeros))});
    std::vector<std::string> renderSettings;
    for (const auto& s : settings)
        renderSettings.insert(renderSettings.end(), {"--set", s});
    const auto expected = render(renderSettings, "expected.wav");
    ASSERT_EQ(expected.getNumSamples(), zeros + length);
    const float difference = largestDifference(recording, lag, expected, zeros, length);
    EXPECT_LE(difference, 1e-6f);
    RecordProperty("largest_difference", juce::String(difference, 9).toStdString());

    // The sidechain (and any setting) reached the plug-in: without it the voices differ.
    writeWav(file("side.wav"), {std::vector<float>(static_cast<size_t>(zeros) + 1, 0.0f),
                                std::vector<float>(static_cast<size_t>(zeros) + 1, 0.0f)});
    const auto noSidechain = render(renderSettings, "no-sidechain.wav");
    EXPECT_GT(largestDifference(recording, lag, noSidechain, zeros, length), 1e-3f);
    if (!settings.empty())
    {
        writeWav(file("side.wav"), {withLeadingZeros(side, static_cast<size_t>(zeros)),
                                    withLeadingZeros(sideRight, static_cast<size_t>(zeros))});
        const auto defaults = render({}, "defaults.wav");
        EXPECT_GT(largestDifference(recording, lag, defaults, zeros, length), 1e-3f);
    }
}

// The console front end and the GTK one with its generic controls, both given settings with -c.
INSTANTIATE_TEST_SUITE_P(
    Lv2Jalv, JalvOnJack,
    testing::Values(JalvCase{"console_defaults", {"jalv", "-x", "-n", "quirelle"}, {}, false},
                    JalvCase{"console_with_settings",
                             {"jalv", "-x", "-n", "quirelle"},
                             {"voicing=2", "humanize=80", "key=10", "blend=-3.5"},
                             false},
                    JalvCase{"gtk_generic_ui_with_settings",
                             {"jalv.gtk3", "-g", "-x", "--jack-name", "quirelle"},
                             {"voicing=2", "humanize=80"},
                             true}),
    [](const testing::TestParamInfo<JalvCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace quirelle
