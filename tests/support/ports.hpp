// Loopback TCP ports for tests that start a real server process: a port that
// was free a moment ago, and whether something accepts on a port now.
#pragma once

namespace support {

// A port on 127.0.0.1 the kernel just handed out and released again.
int freeLoopbackPort();

// True when a TCP connection to 127.0.0.1:port is accepted.
bool acceptsOnLoopback(int port);

}  // namespace support
