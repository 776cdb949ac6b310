/*
 * Passes the arguments to `entry`, whose result becomes the exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return qm::cli::entry(argc, argv); }
