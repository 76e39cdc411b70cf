/*
 * Hands the command line to the library's main_entry and returns its result as the exit status.
 */
#include "lib.hpp"

int main(int argc, char** argv) { return orvix::lib::main_entry(argc, argv, {}); }
