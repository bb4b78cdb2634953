// Writes each argument after the program's name as its bytes in hexadecimal, one line each, as
// the programs' shared command line gives them; or the refusal on standard error, exit code 2.
// Built without the UTF-8 code page resource, so that its ANSI code page is the locale's.
#include <cstdio>
#include <stdexcept>

#include "tools/common/CommandLine.h"

int main(int argc, char** argv) {
    try {
        const Velmora::Net::VmQuorvane::Tools::CommandLine commandLine(argc, argv);
        for (int index = 1; index < commandLine.count(); ++index) {
            for (const char* byte = commandLine.values()[index]; *byte != '\0'; ++byte) {
                std::printf("%s%02X", byte == commandLine.values()[index] ? "" : " ",
                            static_cast<unsigned>(static_cast<unsigned char>(*byte)));
            }
            std::printf("\n");
        }
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
