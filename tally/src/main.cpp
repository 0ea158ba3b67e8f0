// The main() of the tally::tally_main library: a program of self-registered
// checks (TALLY_TEST) links it and writes no main of its own.
#include "tally/tally.h"

int main(int argc, char** argv) { return tally::main(argc, argv); }
