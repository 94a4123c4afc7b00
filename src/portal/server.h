// The tidewell-portal program: options, TLS, the HTTP routes onto enrollment, broker and pages, and a clean
// stop on SIGINT/SIGTERM.
//
// Threads: the main thread waits for the signals (SIGHUP re-reads the certificate and key); the HTTP server
// (http_server.h) runs one network thread per core and a store pool as large; nothing blocks a network
// thread. On SIGINT/SIGTERM the broker and the packet relay end their waiting polls, the server stops
// accepting, gives requests in progress 2 s, closes the rest, and the program exits 0 (within 3 s).
#pragma once

#include <string>

namespace tw::portal {

// The whole program; answers the exit code (0, 1 on a failure at run time, 2 on bad options).
int RunPortal(int argc, char** argv);

// "IP:PORT" or "[IPv6]:PORT" with a literal address: the address and the port, else false.
bool ParseListen(const std::string& listen, std::string* host, int* port);
bool LoopbackAddress(const std::string& host);

}  // namespace tw::portal
