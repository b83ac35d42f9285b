// The open-file limit of the process: every HTTP connection is a descriptor, and the usual soft
// limit (1024) would cap the listener far below its connection maximum.
//
// Thread safety: call once at start-up, before other threads open descriptors.
#pragma once

// Raises the soft RLIMIT_NOFILE to the hard limit and logs the outcome at INFO (a failure at
// WARNING: the service still runs, with fewer connections).
void raiseOpenFileLimit();
