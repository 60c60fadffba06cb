#pragma once

#include <stdexcept>
#include <string>

namespace quirelle::tools
{

/** A failure the tool reports as one line on stderr before exiting with `exitCode`:
    1 for a bad file or value, 2 for a malformed command line. */
class ToolError : public std::runtime_error
{
public:
    explicit ToolError(const std::string& message, int code = 1)
        : std::runtime_error(message), exitCode(code)
    {
    }

    int exitCode;
};

/** A malformed command line: an unknown flag, a missing argument, the wrong number of files. */
class UsageError : public ToolError
{
public:
    explicit UsageError(const std::string& message) : ToolError(message, 2) {}
};

} // namespace quirelle::tools
