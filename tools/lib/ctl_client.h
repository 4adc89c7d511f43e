// Asking the daemon on its control socket: one request line, the answer read to its end.
#pragma once

#include <string>

namespace ctl {

// The socket under the root ("/" for the board itself).
std::string socket_path(const std::string &root);

// Sends the request and returns true with the whole answer, or false with why not (the path
// and the reason). Gives up after timeout_ms without an answer.
bool ask(const std::string &path, const std::string &request, std::string *answer,
         std::string *error, int timeout_ms = 5000);

}  // namespace ctl
