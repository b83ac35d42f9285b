// What the npm peer scripts share for TLS: the server options from their command line, and the
// events a test needs to tell a refused handshake from a client that never tried.
//   node <script> --tls-cert FILE --tls-key FILE   a TLS-only server (PEM files)
//   node <script>                                  a plain TCP server
'use strict';
const fs = require('fs');

// The package makes a TLS server when the options carry key and cert, which it hands to node's
// tls module as they are: file contents, not paths.
function serverOptions(argv) {
  const options = {};
  for (let i = 0; i + 1 < argv.length; i += 2) {
    if (argv[i] === '--tls-cert') options.cert = fs.readFileSync(argv[i + 1]);
    else if (argv[i] === '--tls-key') options.key = fs.readFileSync(argv[i + 1]);
    else throw new Error('unknown option ' + argv[i]);
  }
  if (Boolean(options.cert) !== Boolean(options.key)) throw new Error('--tls-cert and --tls-key go together');
  return options;
}

// Reports {"event":"session","encrypted":...,"protocol":...} for each accepted connection (on a TLS
// server: after its handshake) and {"event":"tls_error","text":...} for each handshake that failed.
function reportConnections(server, report) {
  server.on('session', (session) => {
    const socket = session.socket;
    report({event: 'session', encrypted: Boolean(socket.encrypted),
            protocol: socket.encrypted ? socket.getProtocol() : null});
  });
  server.on('tlsClientError', (error) => report({event: 'tls_error', text: error.message}));
}

module.exports = {serverOptions, reportConnections};
