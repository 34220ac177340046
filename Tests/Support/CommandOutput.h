#pragma once

#include <cstdio>
#include <string>

namespace fenwarden::testing {

// What a shell command writes to its standard output; empty when it cannot run.
inline std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, count);
        pclose(pipe);
    }
    return text;
}

}  // namespace fenwarden::testing
