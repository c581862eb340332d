#include "attachments/internal/records.hpp"
