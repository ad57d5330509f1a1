#include "app.hpp"

namespace ampvigil {
int app_main(int, char**) { return 0; }
}  // namespace ampvigil
