// A second process with a simulated host of its own, for tests of what two processes share: runs
// each line of standard input as a JSON control command and writes the reply as one line. Ends,
// emptying its host, at the end of its input.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/virtual/virtual_host.h"

int main() {
    std::string line;
    std::string reply(64 * 1024, '\0');
    while (std::getline(std::cin, line)) {
        const std::size_t length = tdvtest_command(line.c_str(), reply.data(), reply.size());
        std::fwrite(reply.data(), 1, std::min(length, reply.size() - 1), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    static_cast<void>(tindervox::platform::vhost::virtual_host().reset());
    return 0;
}
