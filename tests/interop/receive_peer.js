// Independent SMPP server (the npm "smpp" package) for the receive-side interoperability test.
// Prints one JSON line per event on standard output: first {"event":"listening","port":N}, then
// every bind, every response to what it sent and every enquire_link it answered. Reads one command
// word per line on standard input and sends on the last bound receiver session:
//   mo        deliver_sm, GSM text
//   mo_ucs2   deliver_sm, UCS-2 text behind a user-data header (esm_class 0x40)
//   receipt   delivery receipt: esm_class 0x04, receipt text and the receipt optional parameters
//   enquire   enquire_link
// Ends when standard input closes. With --tls-cert and --tls-key the server is TLS-only, and
// accepted sessions and failed handshakes are reported (peer_tls.js).
'use strict';
const smpp = require('smpp');
const {serverOptions, reportConnections} = require('./peer_tls');

function report(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

let receiver = null;

const server = smpp.createServer(serverOptions(process.argv.slice(2)), (session) => {
  session.on('error', () => {});
  for (const command of ['bind_receiver', 'bind_transmitter', 'bind_transceiver']) {
    session.on(command, (pdu) => {
      report({event: 'bind', command, system_id: pdu.system_id, password: pdu.password,
              interface_version: pdu.interface_version});
      session.send(pdu.response());
      if (command === 'bind_receiver') receiver = session;
    });
  }
  session.on('enquire_link', (pdu) => {
    report({event: 'enquire_link', seq: pdu.sequence_number});
    session.send(pdu.response());
  });
  session.on('unbind', (pdu) => {
    report({event: 'unbind'});
    session.send(pdu.response());
    session.close();
  });
});

// Reports the answer to a PDU sent by this server, with the raw body of a deliver_sm_resp (the
// package decodes its message_id, which the client sends as a lone 0x00).
function answered(name, sent) {
  return (pdu) => report({event: name, seq: pdu.sequence_number, sent_seq: sent.sequence_number,
                          status: pdu.command_status, message_id: pdu.message_id});
}

function deliver(options) {
  const pdu = new smpp.PDU('deliver_sm', options);
  receiver.send(pdu, answered('deliver_sm_resp', pdu));
  report({event: 'sent', command: 'deliver_sm', seq: pdu.sequence_number});
}

const commands = {
  mo: () => deliver({source_addr: '447700900001', destination_addr: '12345', data_coding: 0,
                     short_message: Buffer.from('hello from the handset', 'latin1')}),
  mo_ucs2: () => {
    const udh = Buffer.from([0x05, 0x00, 0x03, 0x2a, 0x02, 0x01]);
    // "Grüße 😀" as UTF-16 big-endian, the emoji as a surrogate pair.
    const text = Buffer.from('0047007200fc00df00650020d83dde00', 'hex');
    deliver({source_addr: '447700900002', destination_addr: '12345', esm_class: 0x40, data_coding: 8,
             short_message: Buffer.concat([udh, text])});
  },
  receipt: () => deliver({
    source_addr: '12345', destination_addr: '447700900003', esm_class: 0x04,
    short_message: Buffer.from('id:np77 sub:001 dlvrd:001 submit date:2304151000 ' +
                               'done date:230415103000004+ stat:UNDELIV err:000 text:hello', 'latin1'),
    receipted_message_id: 'np77-tlv',
    message_state: 2,
    network_error_code: Buffer.from([3, 0x00, 0x22]),
  }),
  enquire: () => {
    const pdu = new smpp.PDU('enquire_link', {});
    receiver.send(pdu, answered('enquire_link_resp', pdu));
    report({event: 'sent', command: 'enquire_link', seq: pdu.sequence_number});
  },
};

let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString();
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const word = pending.slice(0, newline).trim();
    pending = pending.slice(newline + 1);
    if (!commands[word]) {
      report({event: 'error', text: 'unknown command ' + word});
    } else if (!receiver) {
      report({event: 'error', text: 'no bound receiver'});
    } else {
      commands[word]();
    }
  }
});
process.stdin.on('end', () => process.exit(0));
reportConnections(server, report);
server.listen(0, '127.0.0.1', () => report({event: 'listening', port: server.address().port}));
