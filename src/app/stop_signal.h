// SIGINT and SIGTERM ask the service to stop; SIGPIPE is ignored so that a peer closing a socket
// shows up as a failed send instead of ending the process.
//
// Thread safety: installStopSignalHandlers runs once on the main thread at start-up; onStopSignal
// runs in signal context and only writes a message and sets stopRequested.
#pragma once

// Writes "SIGINT/SIGTERM (<sig>)" and a line end to standard output; for SIGINT and SIGTERM also sets
// stopRequested. Async-signal-safe.
void onStopSignal(int sig);

void installStopSignalHandlers();
