#include "common/json.hpp"

namespace tarvo::json {

// Placeholder until the writer with its escaping rules lands.
std::string serialize(const boost::json::value& v) { return boost::json::serialize(v); }

}  // namespace tarvo::json
