// The program's own pages that only start-up needed. Code and read-only data that ran or were read
// while the application started (its set-up, the first page's files) stay mapped in the process
// for as long as it runs, although an idle application does not touch them again.
#pragma once

#include <cstddef>

namespace vf {

// Hands back the resident pages of the program's segments that are never written: its code and
// read-only data (the loader's tables, constants, the embedded page package). They are read again
// from the executable, which the system keeps cached, when next used. Segments that are written
// (data, and the read-only data the loader relocated) are left alone, and so is a program whose code
// is relocated at load. Returns the bytes given back (0 where unsupported).
std::size_t release_program_pages();

}  // namespace vf
