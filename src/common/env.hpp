// The optional .env file of the working directory, applied over the inherited
// environment at start.
#pragma once

#include <string_view>

namespace tarvo {

// Applies "./.env"; never fails the start. Refused pairs write "loadEnv: %v".
void loadEnv();

// The same for a named file (tests).
void loadEnvFile(const char* path);

}  // namespace tarvo
