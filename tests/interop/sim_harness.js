// Starts the project's SMSC simulator as a child process and drives an independent SMPP client
// against it. Every wait is bounded; every child is killed when its test ends.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let smpp;
try {
  smpp = require('smpp');
} catch (e) {
  throw new Error('the npm package "smpp" is missing in tests/interop/node_modules: run scripts/install-deps.sh');
}

const simBinary = process.env.SMSC_SIM;
if (!simBinary || !fs.existsSync(simBinary)) {
  throw new Error('SMSC_SIM must name the built smsc_sim binary (ctest sets it)');
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves with the first emission of `event`, rejects after `ms`.
function waitFor(emitter, event, ms = 3000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.removeListener(event, onEvent);
      reject(new Error(`no ${event} within ${ms} ms`));
    }, ms);
    function onEvent(value) {
      clearTimeout(timer);
      resolve(value);
    }
    emitter.once(event, onEvent);
  });
}

// Polls `probe` until it returns a truthy value.
async function eventually(probe, ms = 3000, what = 'condition') {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} not reached within ${ms} ms`);
    await sleep(20);
  }
}

async function startSim(extraArgs = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smsc-sim-'));
  const portsFile = path.join(dir, 'ports.json');
  const recordFile = path.join(dir, 'record.jsonl');
  const child = spawn(simBinary, ['--port', '0', '--control-port', '0', '--ports-file', portsFile,
    '--record', recordFile, '--rate-interval-ms', '0', '--account', 'alpha:pw1', '--account', 'beta:pw2',
    ...extraArgs], { stdio: ['ignore', 'ignore', 'inherit'] });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const ports = await eventually(() => {
    if (exited) throw new Error('smsc_sim exited at start-up');
    return fs.existsSync(portsFile) && JSON.parse(fs.readFileSync(portsFile, 'utf8'));
  }, 5000, 'smsc_sim start-up');

  const sessions = [];
  const sim = {
    smppPort: ports.smpp_port,
    async control(method, route, body) {
      const response = await fetch(`http://127.0.0.1:${ports.control_port}${route}`, {
        method, body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(3000),
      });
      return { status: response.status, body: await response.json() };
    },
    records() {
      if (!fs.existsSync(recordFile)) return [];
      return fs.readFileSync(recordFile, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
    },
    async connect() {
      const session = smpp.connect({ url: `smpp://127.0.0.1:${ports.smpp_port}` });
      session.on('error', () => {});  // a refused or dropped session is what some tests want
      sessions.push(session);
      await waitFor(session, 'connect');
      return session;
    },
    async stop() {
      for (const s of sessions) s.destroy();
      if (!exited) {
        const done = waitFor(child, 'exit', 3000);
        child.kill('SIGTERM');
        await done.catch(() => child.kill('SIGKILL'));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return sim;
}

// Sends a request and resolves with its response, or with null when none comes within `ms`.
function request(session, command, params, ms = 3000) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    session[command](params, (pdu) => {
      clearTimeout(timer);
      resolve(pdu);
    });
  });
}

async function bound(sim, mode, systemId, password) {
  const session = await sim.connect();
  const response = await request(session, `bind_${mode}`, { system_id: systemId, password });
  if (!response || response.command_status !== 0) throw new Error(`bind_${mode} as ${systemId} failed`);
  return session;
}

module.exports = { smpp, startSim, request, bound, waitFor, eventually, sleep };
