/*
 * Process entry point; all work is handed to lumivar::programMain.
 */
#include "cli.hpp"

int main(int argc, char** argv) { return lumivar::programMain(argc, argv); }
