// The simulator against an independent SMPP client: binds, submissions, receipts, mobile-originated
// messages, link upkeep, and the failure modes its switches promise.
'use strict';

const { test, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { startSim, request, bound, waitFor, eventually, sleep } = require('./sim_harness');

let sim;
beforeEach(async () => { sim = await startSim(); });
afterEach(async () => { await sim.stop(); });

const kReceiptText = /^id:(\w+) sub:001 dlvrd:(\d{3}) submit date:\d{10} done date:\d{10} stat:(\w+) err:(\d{3}) text:(.*)$/;

test('a transceiver gets its receipt with text and optional parameters', async () => {
  const trx = await bound(sim, 'transceiver', 'alpha', 'pw1');
  const receiptArrives = waitFor(trx, 'deliver_sm');
  const resp = await request(trx, 'submit_sm', {
    source_addr: '4930111', destination_addr: '4915222', short_message: 'hello receipt', registered_delivery: 1,
  });
  assert.equal(resp.command_status, 0);
  assert.match(resp.message_id, /^\w+$/);

  const receipt = await receiptArrives;
  trx.send(receipt.response());
  assert.equal(receipt.esm_class, 0x04);
  assert.equal(receipt.source_addr, '4915222');
  assert.equal(receipt.destination_addr, '4930111');
  const fields = kReceiptText.exec(receipt.short_message.message);
  assert.ok(fields, receipt.short_message.message);
  assert.deepEqual(fields.slice(1), [resp.message_id, '001', 'DELIVRD', '000', 'hello receipt']);
  assert.equal(receipt.receipted_message_id, resp.message_id);
  assert.equal(receipt.message_state, 2);
  assert.deepEqual([...receipt.network_error_code], [3, 0, 0]);

  const records = await eventually(() => {
    const all = sim.records();
    return all.some((r) => r.command === 'deliver_sm_resp') && all;
  }, 3000, 'deliver_sm_resp in the record');
  const submit = records.find((r) => r.command === 'submit_sm');
  assert.equal(submit.destination_addr, '4915222');
  assert.equal(submit.short_message, 'hello receipt');
  assert.equal(submit.message_id, resp.message_id);
  const answer = records.find((r) => r.command === 'deliver_sm_resp');
  assert.equal(answer.kind, 'receipt');
  assert.equal(answer.message_id, resp.message_id);
  assert.ok(answer.latency_us >= 0);
});

test('receipts go to a receiver of the same system_id, with the chosen state and no parameters', async () => {
  await sim.control('POST', '/behaviour', { dlr_state: 'UNDELIV', dlr_err: 21, dlr_tlvs: false });
  const otherReceiver = await bound(sim, 'receiver', 'beta', 'pw2');
  let strayReceipt = false;
  otherReceiver.on('deliver_sm', () => { strayReceipt = true; });
  const tx = await bound(sim, 'transmitter', 'alpha', 'pw1');
  const resp = await request(tx, 'submit_sm', { destination_addr: '4915222', short_message: 'x', registered_delivery: 1 });
  assert.equal(resp.command_status, 0);

  // The receipt waits in the simulator until a receiver of the account binds.
  // It may share the bind response's packet, so listen before binding.
  const rx = await sim.connect();
  const receiptArrives = waitFor(rx, 'deliver_sm');
  const bindAnswer = await request(rx, 'bind_receiver', { system_id: 'alpha', password: 'pw1' });
  assert.equal(bindAnswer.command_status, 0);
  const receipt = await receiptArrives;
  rx.send(receipt.response());
  const fields = kReceiptText.exec(receipt.short_message.message);
  assert.deepEqual(fields.slice(1, 5), [resp.message_id, '000', 'UNDELIV', '021']);
  assert.equal(receipt.receipted_message_id, undefined);
  assert.equal(receipt.message_state, undefined);
  await sleep(50);
  assert.equal(strayReceipt, false);
});

test('no receipt is sent when none was asked for', async () => {
  const trx = await bound(sim, 'transceiver', 'alpha', 'pw1');
  let receipts = 0;
  trx.on('deliver_sm', () => { receipts++; });
  const resp = await request(trx, 'submit_sm', { destination_addr: '1', short_message: 'x', registered_delivery: 0 });
  assert.equal(resp.command_status, 0);
  await sleep(150);
  assert.equal(receipts, 0);
});

test('mobile-originated messages in GSM text and UCS-2, with and without a user-data header', async () => {
  const rx = await bound(sim, 'receiver', 'alpha', 'pw1');
  const cases = [
    { encoding: 'gsm', text: 'plain hello', udh_hex: '', dataCoding: 0, esmClass: 0x00 },
    { encoding: 'ucs2', text: 'Grüße 😀', udh_hex: '', dataCoding: 8, esmClass: 0x00 },
    { encoding: 'ucs2', text: 'Teil eins', udh_hex: '050003A70201', dataCoding: 8, esmClass: 0x40 },
  ];
  for (const c of cases) {
    const arrives = waitFor(rx, 'deliver_sm');
    const injected = await sim.control('POST', '/mo', {
      system_id: 'alpha', source_addr: '491701', destination_addr: '4930', text: c.text, encoding: c.encoding,
      udh_hex: c.udh_hex,
    });
    assert.equal(injected.status, 200, JSON.stringify(injected.body));
    const mo = await arrives;
    rx.send(mo.response());
    assert.equal(mo.data_coding, c.dataCoding, c.text);
    assert.equal(mo.esm_class, c.esmClass, c.text);
    assert.equal(mo.source_addr, '491701');
    assert.equal(mo.short_message.message, c.text);
    const udh = mo.short_message.udh ? Buffer.concat(mo.short_message.udh).toString('hex') : '';
    assert.equal(udh, c.udh_hex ? c.udh_hex.slice(2).toLowerCase() : '', c.text);
  }
  const records = await eventually(() => {
    const answers = sim.records().filter((r) => r.command === 'deliver_sm_resp');
    return answers.length === cases.length && answers;
  }, 3000, 'every deliver_sm_resp recorded');
  assert.ok(records.every((r) => r.kind === 'mo'));
});

test('an MO for an account without a receiver is refused, not lost silently', async () => {
  await bound(sim, 'transmitter', 'alpha', 'pw1');
  const injected = await sim.control('POST', '/mo', { system_id: 'alpha', text: 'x' });
  assert.equal(injected.status, 409);
});

test('enquire_link both ways', async () => {
  const trx = await bound(sim, 'transceiver', 'alpha', 'pw1');
  const answer = await request(trx, 'enquire_link', {});
  assert.equal(answer.command_status, 0);

  trx.on('enquire_link', (pdu) => trx.send(pdu.response()));
  await sim.control('POST', '/behaviour', { enquire_link_interval_ms: 50 });
  await waitFor(trx, 'enquire_link', 2000);
  await eventually(async () => (await sim.control('GET', '/counters')).body.enquire_link_resp_received >= 1,
    2000, 'enquire_link_resp counted');
});

test('unbind from the client is answered and the link closed', async () => {
  const trx = await bound(sim, 'transceiver', 'alpha', 'pw1');
  const closed = waitFor(trx, 'close');
  const answer = await request(trx, 'unbind', {});
  assert.equal(answer.command_status, 0);
  await closed;
});

test('unbind and drop on command', async () => {
  const a = await bound(sim, 'transceiver', 'alpha', 'pw1');
  const b = await bound(sim, 'receiver', 'beta', 'pw2');
  const unbindArrives = waitFor(a, 'unbind');
  const unbound = await sim.control('POST', '/unbind', { system_id: 'alpha' });
  assert.equal(unbound.body.sessions.length, 1);
  const unbind = await unbindArrives;
  const aClosed = waitFor(a, 'close');
  a.send(unbind.response());
  await aClosed;

  const bClosed = waitFor(b, 'close');
  const dropped = await sim.control('POST', '/drop', { system_id: 'beta' });
  assert.equal(dropped.body.sessions.length, 1);
  await bClosed;
});

test('bind outcomes follow the accounts and the switches', async () => {
  const cases = [
    { behaviour: {}, systemId: 'alpha', password: 'pw1', status: 0x00 },
    { behaviour: {}, systemId: 'alpha', password: 'wrong', status: 0x0E },
    { behaviour: {}, systemId: 'nobody', password: 'pw1', status: 0x0F },
    { behaviour: { any_account: true }, systemId: 'nobody', password: 'x', status: 0x00 },
    { behaviour: { bind_status: 0x0D }, systemId: 'alpha', password: 'pw1', status: 0x0D },
    { behaviour: { bind_answer: false }, systemId: 'alpha', password: 'pw1', status: null },
  ];
  const defaults = { any_account: false, bind_status: 0, bind_answer: true };
  for (const c of cases) {
    await sim.control('POST', '/behaviour', { ...defaults, ...c.behaviour });
    const session = await sim.connect();
    const response = await request(session, 'bind_transmitter', { system_id: c.systemId, password: c.password }, 300);
    assert.equal(response === null ? null : response.command_status, c.status, JSON.stringify(c));
    session.destroy();
  }
});

test('submit_sm outcomes follow the switches', async () => {
  const unbound = await sim.connect();
  const early = await request(unbound, 'submit_sm', { destination_addr: '1', short_message: 'x' });
  assert.equal(early.command_status, 0x04);

  const tx = await bound(sim, 'transceiver', 'alpha', 'pw1');
  let receipts = 0;
  tx.on('deliver_sm', () => { receipts++; });
  await sim.control('POST', '/behaviour', { submit_status: 0x58 });
  const throttled = await request(tx, 'submit_sm', { destination_addr: '1', short_message: 'x', registered_delivery: 1 });
  assert.equal(throttled.command_status, 0x58);

  await sim.control('POST', '/behaviour', { submit_status: 0, submit_answer: false });
  assert.equal(await request(tx, 'submit_sm', { destination_addr: '1', short_message: 'x' }, 300), null);

  await sim.control('POST', '/behaviour', { submit_answer: true, submit_delay_ms: 250 });
  const started = Date.now();
  const delayed = await request(tx, 'submit_sm', { destination_addr: '1', short_message: 'x' });
  assert.equal(delayed.command_status, 0);
  assert.ok(Date.now() - started >= 240, `answered after ${Date.now() - started} ms`);
  assert.equal(receipts, 0);
});

test('answers can come out of order, each still matching its request', async () => {
  const tx = await bound(sim, 'transmitter', 'alpha', 'pw1');
  await sim.control('POST', '/behaviour', { submit_reverse_window: 3 });
  const order = [];
  tx.on('submit_sm_resp', (pdu) => order.push(pdu.sequence_number));
  const answers = await Promise.all([1, 2, 3].map(() => request(tx, 'submit_sm', { destination_addr: '1', short_message: 'x' })));
  const sent = answers.map((a) => a.sequence_number);
  assert.deepEqual(order, [...sent].reverse());
  assert.equal(new Set(answers.map((a) => a.message_id)).size, 3);
});
