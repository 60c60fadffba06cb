/*
 * Loads a whole WAV file into memory, and writes one back so that the target is only ever replaced
 * by a finished file. Reading checks the path, stream, header, channel count, sample format and
 * length before any sample memory is allocated, and admits only formats the writer can reproduce,
 * so a clip that was read can be written back in its own format. Writing goes through a temporary
 * file in a fixed order: write, close, reopen to check, rename. Each check that fails throws a
 * ToolError naming the file.
 */
#include "tools/common/WavFiles.h"

#include "tools/common/ToolError.h"

#include <limits>
#include <memory>

namespace quirelle::tools
{
namespace
{
std::string quoted(const juce::File& file)
{
    return "'" + file.getFullPathName().toStdString() + "'";
}

// The sample formats the WAV writer can reproduce exactly: it writes every 32-bit file as
// float, so 32-bit integer input would come back in another format.
bool writableFormat(int bits, bool isFloat)
{
    if (isFloat)
        return bits == 32;
    return bits == 8 || bits == 16 || bits == 24;
}
} // namespace

AudioClip readWav(const juce::File& file, const char* role)
{
    const std::string name = std::string(role) + " file " + quoted(file);

    if (!file.exists())
        throw ToolError(name + " does not exist");
    if (file.isDirectory())
        throw ToolError(name + " is a folder, not a WAV file");

    auto stream = std::make_unique<juce::FileInputStream>(file);
    if (!stream->openedOk())
        throw ToolError("cannot read " + name + ": " +
                        stream->getStatus().getErrorMessage().toStdString());

    juce::WavAudioFormat wav;
    // release() hands the stream over, and the true argument makes createReaderFor delete it when
    // no reader can be made, so nothing leaks on the null path.
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr)
        throw ToolError(name + " is not a readable WAV file");

    const int channels = static_cast<int>(reader->numChannels);
    if (channels < 1 || channels > 2)
        throw ToolError(name + " has " + std::to_string(channels) +
                        " channels; only mono or stereo is accepted");

    const int bits = static_cast<int>(reader->bitsPerSample);
    if (!writableFormat(bits, reader->usesFloatingPointData))
        throw ToolError(name + " holds " + std::to_string(bits) +
                        (reader->usesFloatingPointData ? "-bit float" : "-bit integer") +
                        " samples; use 8-, 16- or 24-bit integer or 32-bit float");

    // AudioBuffer counts samples in int, so this test has to come before the narrowing cast below.
    if (reader->lengthInSamples > std::numeric_limits<int>::max())
        throw ToolError(name + " is too long");

    AudioClip clip;
    clip.sampleRate = reader->sampleRate;
    clip.bitsPerSample = bits;
    clip.isFloat = reader->usesFloatingPointData;

    const int frames = static_cast<int>(reader->lengthInSamples);
    clip.samples.setSize(channels, frames);
    clip.samples.clear();
    // A file with no frames skips the read and comes back as an empty clip rather than an error.
    if (frames > 0 && !reader->read(&clip.samples, 0, frames, 0, true, channels > 1))
        throw ToolError("cannot read the samples of " + name);

    return clip;
}

void writeWavReplacing(const juce::File& target, const AudioClip& clip)
{
    const std::string name = quoted(target);
    // Declared outside the blocks below so that it outlives their streams: on a throw they close
    // the temporary file first, then this destructor deletes it.
    juce::TemporaryFile temp(target, juce::TemporaryFile::useHiddenFile);

    {
        auto stream = std::make_unique<juce::FileOutputStream>(temp.getFile());
        if (!stream->openedOk())
            throw ToolError("cannot write beside " + name + ": " +
                            stream->getStatus().getErrorMessage().toStdString());

        juce::WavAudioFormat wav;
        // On failure createWriterFor leaves the stream with the caller, so the unique_ptr keeps it
        // until the writer is known to exist. Releasing sooner would leak it on that path; never
        // releasing would delete it twice.
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            stream.get(), clip.sampleRate, static_cast<unsigned int>(clip.numChannels()),
            clip.bitsPerSample, {}, 0));
        if (writer == nullptr)
            throw ToolError("cannot write " + name + " as a " + std::to_string(clip.bitsPerSample) +
                            "-bit WAV file");
        stream.release(); // the writer owns it now

        if (clip.numFrames() > 0 &&
            !writer->writeFromAudioSampleBuffer(clip.samples, 0, clip.numFrames()))
            throw ToolError("writing " + name + " failed (is the disk full?)");
    } // the writer completes the header and closes the file here

    // The header is only finished when the writer closes, and a failure there goes
    // unreported; read it back so a short or broken file is never renamed into place.
    {
        // The block closes this reader before the rename, since Windows can refuse to move a file
        // that is still open.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> check(
            wav.createReaderFor(new juce::FileInputStream(temp.getFile()), true));
        if (check == nullptr || check->lengthInSamples != clip.numFrames() ||
            static_cast<int>(check->numChannels) != clip.numChannels())
            throw ToolError("writing " + name + " failed (is the disk full?)");
    }

    if (!temp.overwriteTargetFileWithTemporary())
        throw ToolError("cannot move the finished file into place at " + name);
}

} // namespace quirelle::tools
