// Must not compile with -Werror: a dropped result is reported (see tests/core/CMakeLists.txt).
#include "core/result.hpp"

vf::Status save();

void caller() { save(); }
