// The process entry.
#include "main/run.hpp"

int main(int argc, char** argv) { program::run(argc, argv); }
