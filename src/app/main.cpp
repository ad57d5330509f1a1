// The executable: nothing but the call into the app.
#include "app/app.hpp"

int main(int argc, char** argv) { return ampvigil::app_main(argc, argv); }
