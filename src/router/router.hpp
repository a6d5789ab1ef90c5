// The HTTP server: route table, request chain and front-end files.
#pragma once

namespace tarvo::router {

// Builds the route table and serves plain HTTP on 0.0.0.0:80 until the process
// ends. Returns only when the listener cannot be opened.
void StartRouter();

}  // namespace tarvo::router
