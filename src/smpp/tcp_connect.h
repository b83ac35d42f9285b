// Non-blocking IPv4 TCP connect for the session loops: start a connect, then test it on later
// passes of the loop without ever blocking it.
//
// Thread safety: plain functions on descriptors the caller owns; safe from any thread
// (name resolution uses getaddrinfo, which is reentrant).
#pragma once

#include <string>

// Opens a non-blocking IPv4 stream socket and starts connecting it to host:port (host name or
// dotted address, first IPv4 address used). Returns the descriptor, connecting or connected, or -1
// with `error` set to the errno of the failing step (EHOSTUNREACH when the name does not resolve).
int startConnect(const std::string& host, int port, int& error);

enum class ConnectProgress { kPending, kConnected, kFailed };

// Where a started connect stands: SO_ERROR non-zero is a failure (`error` set), a known peer
// address means connected, anything else is still pending.
ConnectProgress checkConnect(int fd, int& error);
