// The native notice shown when a launch is refused before the window exists.
#pragma once

#include <string>

namespace vf::app {

// A modal message box titled "Veldra Fenn" with `text`; returns when the user closed it. Shows
// nothing when no display can be opened.
void show_start_failure_notice(const std::string& text);

}  // namespace vf::app
