// The optional .env file of the working directory, applied over the inherited
// environment at start.
//
// Given names, kept as the gateway's interface spells them: loadEnv.
#pragma once

#include <string_view>

namespace tarvo {

// Applies "./.env"; never fails the start. Refused pairs write "loadEnv: %v".
void loadEnv();

// The same for a named file (tests).
void loadEnvFile(const char* path);

}  // namespace tarvo
