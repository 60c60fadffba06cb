#pragma once

// Helpers shared by the tests that run the built programs and bundles: WAV files in and out,
// the test lead and accompaniment, a fresh temporary folder per test, sample comparisons and
// child processes with a timeout.

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quirelle::test
{

/** A WAV file's samples and format, as read back. */
struct WavFile
{
    juce::AudioBuffer<float> samples;
    double sampleRate = 0.0;
    int bitsPerSample = 0;
    bool isFloat = false;
};

/** Writes `channels` (all of one length) as a WAV file, replacing any file there; 32 bits
    means floating point. A writer that cannot be made fails the test. */
void writeWav(const juce::File& file, const std::vector<std::vector<float>>& channels,
              double sampleRate, int bitsPerSample);

/** Whether `name` is an executable on PATH. */
bool onPath(const std::string& name);

/** The WAV file read back; no channels and a zero rate when it is not a readable WAV. */
WavFile readWav(const juce::File& file);

/** A sung line in A major, a note every 0.4 s, cut or padded to `seconds`. */
std::vector<float> melody(double sampleRate, double seconds);

/** A piano under the melody: A major in root position, then D major in second inversion,
    each over its root in the bass and held for the given seconds. */
std::vector<float> piano(double sampleRate, double firstChordSeconds, double secondChordSeconds);

/** `x` with every sample times `gain` (a second sidechain channel unlike the first). */
std::vector<float> scaled(std::vector<float> x, float gain);

/** Whether channel `channelA` of `a` and channel `channelB` of `b` are the same length and
    equal sample for sample, a NaN matching a NaN. */
bool sameSamples(const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b,
                 int channelB);

/** Largest difference between two renders, or infinity when their shapes differ or a sample
    is not a number on one side only (NaN on both sides, or equal infinities, count as equal). */
float largestDifference(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b);

/** A fixture with a fresh folder under the system's temporary folder, named after `prefix`,
    removed with everything in it after the test. */
class TempFolderTest : public testing::Test
{
protected:
    explicit TempFolderTest(const char* folderPrefix) : prefix(folderPrefix) {}

    void SetUp() override;
    void TearDown() override;

    juce::File file(const char* name) const { return folder.getChildFile(name); }
    juce::String path(const char* name) const { return file(name).getFullPathName(); }

    juce::File folder;

private:
    const char* prefix;
};

/** A child process started with posix_spawn (the program looked up on PATH), stdout and
    stderr together into `log`, in `workingFolder` when one is given; `extraEnv` entries
    ("NAME=value") are added to this process's environment, replacing its own of the same
    name. Its stdin is /dev/null, or with `pipedInput` a pipe the test writes to with send().
    Unlike juce::ChildProcess this tells a crash (a signal, a core) from a clean exit. Killed
    if it is still running when destroyed. */
class Process
{
public:
    Process(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            const juce::File& log, const juce::File& workingFolder = {}, bool pipedInput = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid != 0; }
    long id() const { return static_cast<long>(pid); }
    bool running() { return pid != 0 && !poll(); }
    void signal(int sig) const;

    /** Waits up to `timeoutMs` for the process to end by itself. */
    bool waitForExit(int timeoutMs);

    /** Ends the process with SIGKILL if it is still running, and waits for it. */
    void kill();

    /** Writes `text` to its stdin (with `pipedInput`). */
    void send(const char* text);

    /** Closes its stdin, gives it a moment to end by itself, then asks it with SIGTERM and
        finally ends it with SIGKILL. */
    void stop();

    /** Whether it ended by itself within `timeoutMs` with exit status 0. */
    bool finishesCleanly(int timeoutMs) { return waitForExit(timeoutMs) && exited() && exitCode() == 0; }

    /** What it has written so far. */
    juce::String output() const { return logFile.loadFileAsString(); }

    /** Whether it ended by calling exit, and with which status. */
    bool exited() const;
    int exitCode() const;

    /** "exit 0", "signal 11 (core dumped)" and so on. */
    std::string howItEnded() const;

private:
    bool poll();

    juce::File logFile;
    pid_t pid = 0;
    int input = -1;
    int status = 0;
    bool ended = false;
};

/** How a program run to its end went. */
struct ProgramRun
{
    bool finished = false; // exited by itself before the timeout
    int exitCode = -1;     // valid when finished
    juce::String output;   // stdout and stderr together
};

/** Runs `args` as a Process and waits for it; kills it after `timeoutMs`. The output tells
    when it could not start, ended by a signal or was killed. */
ProgramRun runProgram(const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv, const juce::File& log,
                      int timeoutMs = 30000);

/** quirelle-render with `args`, given a minute; its log is a temporary file. */
ProgramRun runRender(const juce::StringArray& args);

} // namespace quirelle::test
