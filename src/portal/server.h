// The tidewell-portal program: options, TLS, the HTTP routes onto enrollment, broker and pages, and a clean
// stop on SIGINT/SIGTERM.
//
// Threads: the main thread waits for the termination signals; one thread runs the HTTP server's accept
// loop; a pool of worker threads (cpp-httplib's) runs the handlers, each bounded (64 KiB bodies, polls at
// most 10 s). On a signal the broker ends its waiting polls, the server stops accepting, the workers
// finish, and the program exits 0.
#pragma once

#include <string>

namespace tw::portal {

// The whole program; answers the exit code (0, 1 on a failure at run time, 2 on bad options).
int RunPortal(int argc, char** argv);

// "IP:PORT" or "[IPv6]:PORT" with a literal address: the address and the port, else false.
bool ParseListen(const std::string& listen, std::string* host, int* port);
bool LoopbackAddress(const std::string& host);

}  // namespace tw::portal
