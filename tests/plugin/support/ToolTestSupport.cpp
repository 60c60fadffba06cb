/*
 * Gives the tests audio to feed to programs, ways to run those programs and ways to compare what
 * comes back. runProgram starts a Process, waits, kills what is left and only then reads the log,
 * so the output is complete. In Process, poll() collects the exit status once and records it in
 * `status` and `ended`; running(), waitForExit() and kill() go through it, while exited() and
 * howItEnded() only read what it stored, so one of the former has to come first.
 */
#include "tests/plugin/support/ToolTestSupport.h"

#include "tests/support/Signals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <limits>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quirelle::test
{

void writeWav(const juce::File& file, const std::vector<std::vector<float>>& channels,
              double sampleRate, int bitsPerSample)
{
    // The first channel sets the length for all, so there must be at least one, and no other may
    // be shorter.
    juce::AudioBuffer<float> b(static_cast<int>(channels.size()),
                               static_cast<int>(channels.front().size()));
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        b.copyFrom(ch, 0, channels[static_cast<size_t>(ch)].data(), b.getNumSamples());
    // A FileOutputStream on an existing file starts at its end, so an old file has to go first or
    // the new data would follow it.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), sampleRate,
                            static_cast<unsigned int>(b.getNumChannels()), bitsPerSample, {}, 0));
    // A fatal assertion returns from this function only; the calling test runs on unless it checks
    // for the failure. The WAV header gets its final length when the writer is destroyed on
    // return.
    ASSERT_NE(writer, nullptr);
    writer->writeFromAudioSampleBuffer(b, 0, b.getNumSamples());
}

WavFile readWav(const juce::File& file)
{
    WavFile w;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
        return w;
    w.sampleRate = reader->sampleRate;
    w.bitsPerSample = static_cast<int>(reader->bitsPerSample);
    w.isFloat = reader->usesFloatingPointData;
    w.samples.setSize(static_cast<int>(reader->numChannels),
                      static_cast<int>(reader->lengthInSamples));
    reader->read(&w.samples, 0, w.samples.getNumSamples(), 0, true, true);
    return w;
}

std::vector<float> melody(double sampleRate, double seconds)
{
    std::vector<Note> notes;
    const int midi[] = {57, 61, 64, 66, 64, 62, 61, 59};
    // The notes may overrun the end: 1.0 s gives three notes, at 0, 0.4 and 0.8 s, or 1.2 s of
    // notes, and the resize below brings the line to exactly 1.0 s. The ninth note starts the
    // table again.
    for (double t = 0.0; t < seconds; t += 0.4)
        notes.push_back({midiToHz(midi[notes.size() % 8]), 0.4});
    auto x = sungMelody(notes, sampleRate);
    x.resize(static_cast<size_t>(seconds * sampleRate), 0.0f);
    return x;
}

std::vector<float> piano(double sampleRate, double firstChordSeconds, double secondChordSeconds)
{
    return pianoChords({triadVoicing(57, false, 0, true, firstChordSeconds),
                        triadVoicing(50, false, 2, true, secondChordSeconds)},
                       sampleRate);
}

std::vector<float> scaled(std::vector<float> x, float gain)
{
    for (float& v : x)
        v *= gain;
    return x;
}

bool sameSamples(const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b,
                 int channelB)
{
    // The lengths are compared first because std::equal takes its count from `a` alone and would
    // read past a shorter `b`.
    return a.getNumSamples() == b.getNumSamples() &&
           std::equal(a.getReadPointer(channelA), a.getReadPointer(channelA) + a.getNumSamples(),
                      b.getReadPointer(channelB), [](float x, float y) {
                          return x == y || (std::isnan(x) && std::isnan(y));
                      });
}

float largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // Infinity exceeds any finite tolerance, so a test comparing against one fails on a shape
    // mismatch too.
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return std::numeric_limits<float>::infinity();
    float largest = 0.0f;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
        {
            const float x = a.getSample(ch, i), y = b.getSample(ch, i);
            if (std::isnan(x) != std::isnan(y))
                return std::numeric_limits<float>::infinity(); // a NaN on one side only
            // Subtracting equal infinities would give NaN, so equal samples are skipped before the
            // subtraction.
            if (!std::isnan(x) && x != y) // infinities of one sign are equal
                largest = std::max(largest, std::abs(x - y));
        }
    return largest;
}

void TempFolderTest::SetUp()
{
    folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                 .getNonexistentChildFile(prefix, {}, false);
    ASSERT_TRUE(folder.createDirectory());
}

void TempFolderTest::TearDown() { folder.deleteRecursively(); }

Process::Process(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                 const juce::File& log, const juce::File& workingFolder, bool pipedInput)
    : logFile(log)
{
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        // The comparison includes the '=', so an extra "PATH=/x" replaces "PATH=/usr/bin" but
        // leaves "PATHEXT=1" alone.
        const bool overridden =
            std::any_of(extraEnv.begin(), extraEnv.end(),
                        [&](const auto& x)
                        { return entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0; });
        if (!overridden)
            env.push_back(entry);
    }
    // These arrays point into the strings of `args` and `env`, so neither may change from here
    // until the spawn. Both lists must end in a null pointer.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (workingFolder != juce::File())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.getFullPathName().toRawUTF8());
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps the child from inheriting the write end, which would stop it from ever
    // seeing end of file on its stdin. The dup2 copy on descriptor 0 does not carry the flag and
    // stays open. If no pipe can be made, stdin is /dev/null and `input` stays -1.
    if (pipedInput && pipe2(fds, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.getFullPathName().toRawUTF8(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order added, so stdout is already the log here. Sharing one open file
    // gives both streams a common offset, and neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A pid of 0 marks a process that never started; started() and running() test for it.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[0] >= 0)
    {
        close(fds[0]);
        input = fds[1];
    }
}

Process::~Process()
{
    kill();
    if (input >= 0)
        close(input);
}

void Process::send(const char* text)
{
    if (input >= 0)
    {
        [[maybe_unused]] const auto written = write(input, text, std::strlen(text));
    }
}

void Process::stop()
{
    if (input >= 0)
        close(input);
    // Keeps the destructor from closing the descriptor a second time and turns later send() calls
    // into no-ops.
    input = -1;
    // Closing stdin ends a child that reads to end of file, which gets 200 ms before the signal. A
    // process that never started returns here too, so SIGTERM is not sent to pid 0, which means
    // the caller's whole process group.
    if (!running() || waitForExit(200))
        return;
    signal(SIGTERM);
    if (!waitForExit(3000))
        kill();
}

bool onPath(const std::string& name)
{
    const juce::StringArray dirs = juce::StringArray::fromTokens(
        juce::SystemStats::getEnvironmentVariable("PATH", {}), ":", {});
    for (const auto& dir : dirs)
        if (access((dir.toStdString() + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

void Process::signal(int sig) const { ::kill(pid, sig); }

bool Process::waitForExit(int timeoutMs)
{
    const auto deadline =
        juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    // Polls before looking at the clock, so even a timeout of 0 notices a child that has already
    // ended.
    while (!poll() && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep(10);
    return ended;
}

void Process::kill()
{
    if (running())
    {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait ends; it also reaps the child, leaving
        // no zombie.
        waitpid(pid, &status, 0);
        ended = true;
    }
}

bool Process::exited() const { return ended && WIFEXITED(status); }

// Meaningful only when exited() is true.
int Process::exitCode() const { return WEXITSTATUS(status); }

std::string Process::howItEnded() const
{
    if (!ended)
        return "still running";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status)) +
           (WCOREDUMP(status) ? " (core dumped)" : "");
}

bool Process::poll()
{
    // WNOHANG returns 0 while the child runs. Once reaped, its pid may be reused by the system, so
    // `ended` prevents asking again.
    if (!ended && waitpid(pid, &status, WNOHANG) == pid)
        ended = true;
    return ended;
}

ProgramRun runProgram(const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv, const juce::File& log,
                      int timeoutMs)
{
    ProgramRun run;
    Process process(args, extraEnv, log);
    if (!process.started())
    {
        run.output = "cannot start " + juce::String(args[0]);
        return run;
    }
    const bool endedByItself = process.waitForExit(timeoutMs);
    // Does nothing if the child has ended; otherwise it stops the writing before the log is read.
    process.kill();
    run.output = log.loadFileAsString();
    if (endedByItself && process.exited())
    {
        run.finished = true;
        run.exitCode = process.exitCode();
    }
    else if (endedByItself)
        run.output << "\n(ended by " << process.howItEnded() << ")";
    else
        run.output << "\n(killed after " << timeoutMs << " ms)";
    return run;
}

ProgramRun runRender(const juce::StringArray& args)
{
    std::vector<std::string> command{QUIRELLE_RENDER_TOOL};
    for (const auto& a : args)
        command.push_back(a.toStdString());
    // The log file is deleted on return, after runProgram has copied its text into the result.
    const juce::TemporaryFile log(".log");
    return runProgram(command, {}, log.getFile(), 60000);
}

} // namespace quirelle::test
