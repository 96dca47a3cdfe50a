// Program entry: command line, mode choice, exit statuses.
#pragma once

namespace lumivar {

int programMain(int argc, char** argv);

}  // namespace lumivar
