// The JSON writer (answers) and the request-body binder, for code that uses both.
#pragma once

#include "common/json_bind.hpp"
#include "common/json_write.hpp"
