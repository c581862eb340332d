#include "local_ai/runtime_descriptors.hpp"
