#include "router/router.hpp"

namespace tarvo::router {

void StartRouter() {}

}  // namespace tarvo::router
