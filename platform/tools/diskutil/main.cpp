// The diskutil stand-in program (see DiskutilStandIn.h).
#include "platform/tools/DiskutilStandIn.h"

#include <cstdio>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string output, errors;
    int status = tools::diskutilStandIn(arguments, output, errors);
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fwrite(errors.data(), 1, errors.size(), stderr);
    return status;
}
