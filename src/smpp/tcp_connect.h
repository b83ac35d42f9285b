// Non-blocking IPv4 TCP connect for the session loops: start a connect, then test it on later
// passes of the loop without ever blocking it.
//
// Thread safety: plain functions on descriptors the caller owns; safe from any thread
// (name resolution uses getaddrinfo, which is reentrant).
#pragma once

#include <netinet/in.h>

#include <string>

// The first IPv4 address of a host name or dotted address; blocks while the system resolver works.
bool resolveIPv4(const std::string& host, in_addr& address);

// Opens a non-blocking IPv4 stream socket and starts connecting it to address:port. Returns the
// descriptor, connecting or connected, or -1 with `error` set to the errno of the failing step.
int startConnectTo(const in_addr& address, int port, int& error);
// The same for a host name or dotted address, resolved first (blocking; EHOSTUNREACH when the name
// does not resolve). The session loops resolve through HostResolver instead.
int startConnect(const std::string& host, int port, int& error);

enum class ConnectProgress { kPending, kConnected, kFailed };

// Where a started connect stands: SO_ERROR non-zero is a failure (`error` set), a known peer
// address means connected, anything else is still pending.
ConnectProgress checkConnect(int fd, int& error);
