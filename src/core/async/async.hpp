// Everything of the async runtime in one include.
#pragma once

#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
