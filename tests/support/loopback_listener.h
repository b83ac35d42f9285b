// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for tests that play a peer.
//
// Thread safety: a plain function.
#pragma once

// The listening descriptor (the caller closes it), with its port in `port`; -1 when any step fails.
// `backlog` 0 makes a queue that one unaccepted connection fills, after which the kernel drops SYNs.
int listenOnLoopback(int backlog, int& port);
