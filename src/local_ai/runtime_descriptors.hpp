// Local AI runtime descriptors, status and host hardware records.
#pragma once

namespace vf::local_ai {}
