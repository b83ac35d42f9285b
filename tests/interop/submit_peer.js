// Independent SMPP server (the npm "smpp" package) for the submit-side interoperability test.
// Prints one JSON line per event on standard output: first {"event":"listening","port":N}, then
// every bind and submit_sm as that implementation decoded it. Binds with system_id "refused" get
// ESME_RBINDFAIL; a submit_sm to destination "fail" gets ESME_RSUBMITFAIL; every other submit_sm
// is answered with message_id "np" + its sequence number. Ends when standard input closes. With
// --tls-cert and --tls-key the server is TLS-only, and accepted sessions and failed handshakes are
// reported (peer_tls.js).
'use strict';
const smpp = require('smpp');
const {serverOptions, reportConnections} = require('./peer_tls');

function report(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

const server = smpp.createServer(serverOptions(process.argv.slice(2)), (session) => {
  session.on('error', () => {});
  session.on('bind_transmitter', (pdu) => {
    const refused = pdu.system_id === 'refused';
    report({event: 'bind', system_id: pdu.system_id, password: pdu.password});
    session.send(pdu.response({command_status: refused ? smpp.ESME_RBINDFAIL : smpp.ESME_ROK}));
  });
  session.on('submit_sm', (pdu) => {
    const sm = pdu.short_message;
    let text = '';
    let udh = [];
    if (typeof sm === 'string') {
      text = sm;
    } else if (sm) {
      text = Buffer.isBuffer(sm.message) ? sm.message.toString('latin1') : String(sm.message);
      udh = (sm.udh || []).map((part) => Buffer.from(part).toString('hex'));
    }
    report({event: 'submit_sm', seq: pdu.sequence_number, dest: pdu.destination_addr, esm_class: pdu.esm_class,
            data_coding: pdu.data_coding, source: pdu.source_addr, text, udh});
    const fail = pdu.destination_addr === 'fail';
    session.send(pdu.response({command_status: fail ? smpp.ESME_RSUBMITFAIL : smpp.ESME_ROK,
                               message_id: 'np' + pdu.sequence_number}));
  });
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.on('unbind', (pdu) => {
    session.send(pdu.response());
    session.close();
  });
});
reportConnections(server, report);
server.listen(0, '127.0.0.1', () => report({event: 'listening', port: server.address().port}));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
