// The application built with the shell's self-test page and plugin, for the desktop and browser tests.
#include "selftest_plugin.hpp"

int main(int argc, char** argv) { program::run(argc, argv, selftest::extras()); }
