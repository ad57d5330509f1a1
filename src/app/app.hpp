// The process entry point.
#pragma once

namespace ampvigil {
// The process entry point: parses the command line, loads the configuration, starts logging
// and dispatches. Returns the process exit status.
int app_main(int argc, char** argv);
}  // namespace ampvigil
