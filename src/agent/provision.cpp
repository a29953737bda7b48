#include "agent/provision.h"

namespace zandel {

void provisionAgentForUser(const std::string& /*username*/, const Request& /*request*/) {}

}  // namespace zandel
