// The one write loop of the control socket's two ends.
#pragma once

#include <string_view>

namespace tolo::vusb {

// Writes all of text to a stream socket, again after EINTR. send() rather
// than write(): a peer that hangs up must not raise SIGPIPE here.
bool send_all(int fd, std::string_view text);

}  // namespace tolo::vusb
