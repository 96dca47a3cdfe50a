#include "cli.hpp"

#include <cstdio>

namespace lumivar {

int programMain(int, char**) {
    std::fprintf(stderr, "lumivar: the command line is not available in this build yet\n");
    return 1;
}

}  // namespace lumivar
