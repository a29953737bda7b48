// Boost.JSON compiled into the agent itself (header-only mode), so that neither build needs the
// library's shared object: the Linux agent must run without it, and MinGW has none.
#include <boost/json/src.hpp>
