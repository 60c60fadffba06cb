/*
 * Turns the argument vector into a RenderOptions and holds the help text. parseCommandLine walks
 * the arguments once from left to right, writes each option straight into the result and gathers
 * what is not an option as file names, counting those only after the last argument. It opens no
 * file and looks up no parameter: paths and --set pairs leave here as plain text for later code to
 * resolve. Bad input ends in an exception, so a caller never receives a half-filled result.
 */
#include "CommandLine.h"

#include "tools/common/ToolError.h"

#include <cerrno>
#include <cstdlib>
#include <juce_core/juce_core.h>

namespace quirelle::render
{
using tools::ToolError;
using tools::UsageError;

const char* usageText()
{
    return "usage: quirelle-render LEAD.wav OUT.wav [options]\n"
           "\n"
           "Runs LEAD.wav through the Quirelle harmony plug-in the way a host does and writes the\n"
           "lead with its harmony voices to OUT.wav, in the lead's rate and sample format. Ends\n"
           "with one line on standard output: the length of the audio, how many times faster\n"
           "than real time it was processed, and the plug-in's final status line.\n"
           "\n"
           "Options:\n"
           "  --sidechain SIDE.wav  feed SIDE.wav to the sidechain input, so the voices follow\n"
           "                        the chords played there (silence after its end)\n"
           "                          quirelle-render vocal.wav out.wav --sidechain piano.wav\n"
           "  --set ID=VALUE        set a parameter in its own units, a choice by index or by\n"
           "                        text (any letter case); may be repeated. IDs: on, singers,\n"
           "                        voicing, blend, width, character, humanize, tuning, key\n"
           "                          quirelle-render vocal.wav out.wav \\\n"
           "                              --set voicing=\"High Stack\" --set blend=-3 --set "
           "key=F#m\n"
           "  --block N             host block size in samples, 1 to 65536 (default 512)\n"
           "                          quirelle-render vocal.wav out.wav --block 128\n"
           "  --mono-out            one output channel instead of two (mono lead, linked-in\n"
           "                        processor or VST3 bundle: an LV2 bundle is stereo only)\n"
           "                          quirelle-render vocal.wav out.wav --mono-out\n"
           "  --bundle PATH         run a built bundle instead of the processor linked into this\n"
           "                        tool: a VST3 (PATH.vst3) or an LV2 bundle folder (PATH.lv2)\n"
           "                          quirelle-render vocal.wav out.wav --bundle "
           "~/.lv2/Quirelle.lv2\n"
           "  --status              also print the final status line on its own, last\n"
           "                          quirelle-render vocal.wav out.wav --status\n"
           "  --report              print the status line once per second of audio, after the\n"
           "                        time it was reached\n"
           "                          quirelle-render vocal.wav out.wav --report\n"
           "  --plot FILE.png       draw the performance over time: the lead's pitch, the notes\n"
           "                        each harmony voice sings, the key and the sidechain chords\n"
           "                          quirelle-render vocal.wav out.wav --plot vocal.png\n"
           "  --progress            show the progress bar on standard error even when it is not\n"
           "                        a terminal (it shows by itself on a terminal for files longer\n"
           "                        than a few seconds)\n"
           "                          quirelle-render vocal.wav out.wav --progress 2>progress.txt\n"
           "  -h, --help            print this help and exit\n"
           "\n"
           "With --bundle, the status line, --report and --plot come from the linked-in "
           "processor,\n"
           "run beside the bundle on the same blocks: a bundle keeps its status to itself.\n"
           "An output holding samples that are not finite numbers is not written (exit 1).\n";
}

// Options and file names may be mixed in any order. A repeated option overwrites its earlier
// value, except --set, whose pairs pile up in the order given. The loop starts at 1 to skip the
// program name.
RenderOptions parseCommandLine(int argc, const char* const* argv)
{
    RenderOptions options;
    std::vector<std::string> files;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Consumes the argument after the current option. It advances the loop's own i, so the
        // value is not looked at again as an option or a file name. A value is taken even when it
        // starts with a dash; it is refused only when the arguments have run out.
        auto nextValue = [&]() -> std::string
        {
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            return argv[++i];
        };

        if (arg == "-h" || arg == "--help")
            options.showHelp = true;
        else if (arg == "--sidechain")
            options.sidechainPath = nextValue();
        else if (arg == "--bundle")
            options.bundlePath = nextValue();
        else if (arg == "--status")
            options.printStatus = true;
        else if (arg == "--report")
            options.report = true;
        else if (arg == "--progress")
            options.forceProgress = true;
        else if (arg == "--plot")
        {
            options.plotPath = nextValue();
            // writePlot encodes PNG whatever the name says, so another extension would mislabel
            // the file. The test ignores letter case: take.PNG passes.
            if (!juce::String(options.plotPath).endsWithIgnoreCase(".png"))
                throw ToolError("--plot writes a PNG picture; give a name ending in .png, got '" +
                                options.plotPath + "'");
        }
        else if (arg == "--mono-out")
            options.monoOut = true;
        else if (arg == "--set")
        {
            const std::string assignment = nextValue();
            // Splits at the first '=', so the value may contain more of them: key=a=b gives the ID
            // key and the text a=b. An empty ID is refused here, while an empty value passes and
            // is left to resolveParameters.
            const auto equals = assignment.find('=');
            if (equals == std::string::npos || equals == 0)
                throw UsageError("--set needs ID=VALUE, got '" + assignment + "'");
            options.sets.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
        }
        else if (arg == "--block")
        {
            const std::string text = nextValue();
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(text.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so end must sit on the
            // terminator: 128 passes, while 12.5 stops at the point and 64k at the k. errno has to
            // be cleared beforehand because a successful strtol leaves an old value in place. The
            // upper bound also makes the cast to int lossless.
            if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > maxBlockSize)
                throw ToolError("--block must be a whole number from 1 to " +
                                std::to_string(maxBlockSize) + ", got '" + text + "'");
            options.blockSize = static_cast<int>(n);
        }
        else if (arg.size() > 1 && arg[0] == '-')
            throw UsageError("unknown option '" + arg + "'");
        else
            files.push_back(arg);
    }

    // Help needs no file names, so it returns before they are counted. It does not cut the loop
    // short: a bad option elsewhere on the line still throws first.
    if (options.showHelp)
        return options;
    if (files.size() != 2)
        throw UsageError("expected LEAD.wav and OUT.wav, got " + std::to_string(files.size()) +
                         " file name" + (files.size() == 1 ? "" : "s"));
    options.leadPath = files[0];
    options.outPath = files[1];
    return options;
}

} // namespace quirelle::render
