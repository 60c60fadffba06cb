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
    std::vector<std::pair<std::string, std::string>> sets; // parameter ID, value text
    int blockSize = 512;
    bool monoOut = false;
    bool printStatus = false;
    bool showHelp = false;
};

/** The usage text printed by --help and after a usage error. */
const char* usageText();

/** Parses argv. Throws UsageError for an unknown flag, a flag without its argument, a --set
    without '=', or the wrong number of files; ToolError for a --block that is not a whole
    number from 1 to maxBlockSize. */
RenderOptions parseCommandLine(int argc, const char* const* argv);

inline constexpr int maxBlockSize = 65536;

} // namespace quirelle::render
