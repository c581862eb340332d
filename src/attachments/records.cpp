#include "attachments/records.hpp"
