/*
 * Hands the arguments to tk::run_main and exits with its result.
 */
#include "run.h"

int main(int argc, char** argv) { return tk::run_main(argc, argv); }
