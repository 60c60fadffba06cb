#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quirelle::render
{

/** What one run of quirelle-render was asked to do. */
struct RenderOptions
{
    std::string leadPath;
    std::string outPath;
    std::string sidechainPath;                             // empty: no sidechain
    std::string bundlePath;                                // empty: the linked-in processor
    std::string plotPath;                                  // empty: no picture
    std::vector<std::pair<std::string, std::string>> sets; // parameter ID, value text
    int blockSize = 512;
    bool monoOut = false;
    bool printStatus = false;
    bool report = false;
    bool forceProgress = false;
    bool showHelp = false;
};

/** The full help text printed by --help: every option with an example. */
const char* usageText();

/** Parses argv. Throws UsageError for an unknown flag, a flag without its argument, a --set
    without '=', or the wrong number of files; ToolError for a --block that is not a whole
    number from 1 to maxBlockSize or a --plot name that does not end in .png. */
RenderOptions parseCommandLine(int argc, const char* const* argv);

inline constexpr int maxBlockSize = 65536;

} // namespace quirelle::render
