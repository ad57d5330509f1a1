/*
 * Hands the command line to app_main and returns its result.
 */
#include "app.hpp"

int main(int argc, char** argv) { return ampvigil::app_main(argc, argv); }
