// The text of an unexpected failure caught inside a caller's callback.
#pragma once

#include <exception>
#include <string>

namespace pelmisto::agentclient::control {

// What `failure` says: an exception's what(), else "unknown failure".
std::string FailureText(std::exception_ptr failure);

}  // namespace pelmisto::agentclient::control
