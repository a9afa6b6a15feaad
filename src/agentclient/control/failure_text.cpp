/*
 * Turns a caught exception into text: its what() when it derives from std::exception, else the
 * fixed fallback.
 */
#include "agentclient/control/failure_text.h"

namespace pelmisto::agentclient::control {

std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace pelmisto::agentclient::control
