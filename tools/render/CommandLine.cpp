#include "CommandLine.h"

#include "tools/common/ToolError.h"

#include <cerrno>
#include <cstdlib>

namespace quirelle::render
{
using tools::ToolError;
using tools::UsageError;

const char* usageText()
{
    return "usage: quirelle-render LEAD.wav OUT.wav [--sidechain SIDE.wav] [--set ID=VALUE ...]\n"
           "                       [--block N] [--mono-out] [--bundle PATH.vst3] [--status]\n"
           "  --sidechain SIDE.wav  feed SIDE.wav to the sidechain input (padded with silence)\n"
           "  --set ID=VALUE        set a parameter in its own units, a choice by index or text\n"
           "                        (on, singers, voicing, blend, width, character, humanize,\n"
           "                        tuning, key)\n"
           "  --block N             host block size in samples (default 512)\n"
           "  --mono-out            one output channel instead of two (mono lead only)\n"
           "  --bundle PATH.vst3    run a built VST3 bundle instead of the linked-in processor\n"
           "  --status              print the plug-in's final status line\n";
}

RenderOptions parseCommandLine(int argc, const char* const* argv)
{
    RenderOptions options;
    std::vector<std::string> files;

    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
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
        else if (arg == "--mono-out")
            options.monoOut = true;
        else if (arg == "--set")
        {
            const std::string assignment = nextValue();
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
