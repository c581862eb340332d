// How the page is painted. Without a GPU the graphics stack is an emulated one: painting the page's
// tiles through it keeps the emulated GPU's buffers and caches in the page's process (about 45 MiB
// on the first screen) and is slower than painting them with the CPU, which the engine can do while
// it keeps compositing the layers as before.
#pragma once

#include <filesystem>

namespace vf::desktop {

// Whether this process can reach a GPU: a DRM render node (<dev>/dri/renderD*), or the NVIDIA
// driver's control device for its own GL stack.
bool gpu_device_available(const std::filesystem::path& dev = "/dev");

// Without a GPU, has the engine paint with the CPU. The engine reads this once, from the
// environment its processes inherit, so it is called first thing in main, before any thread
// starts; a value already set in the environment is kept. Returns whether the CPU paints.
bool choose_page_painting(const std::filesystem::path& dev = "/dev");

}  // namespace vf::desktop
