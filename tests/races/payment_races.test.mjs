// A payment whose answer the host acknowledged to the terminal must reach
// the page, or be what LAST returns; where neither can be, the host must
// not acknowledge it. Each test below plays one way of losing it: a restart
// or a kill during the payment, a cancel that arrives between payments or
// before the terminal's acknowledgement. The simulator records "ANSWER
// ACKED" when the host acknowledged an answer frame.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { APPROVAL, LAST, PAYMENT, RRUN, STOP, touch, wsSend } from '../support/messages.mjs';
import { World, agentPids, listenerOf, readText, sleep, waitFor } from '../support/world.mjs';

// One agent message as an AJAX POST: the reply text, or null when the
// request ended without a response.
async function post(port, message) {
  try {
    const response = await fetch(`http://127.0.0.1:${port}/`, {
      method: 'POST', body: message, headers: { 'Content-Type': 'text/plain' },
    });
    return await response.text();
  } catch {
    return null;
  }
}

async function record(world) {
  return ((await readText(world.record)) || '').split('\n');
}

async function answerAcked(world) {
  return (await record(world)).includes('ANSWER ACKED');
}

// The bytes the host sent after its first EOT, from the record.
async function receivedAfterEot(world) {
  const bytes = await world.received();
  return bytes.subarray(bytes.indexOf(0x04) + 1);
}

test('RRUN during an AJAX payment lets it finish: the page gets the approval, the new agent answers LAST with it',
  { timeout: 180_000 }, async () => {
    await World.run({ webMode: 1, simulatorArgs: ['--answer-delay', '2000'] }, async (world) => {
      const first = await world.startAgent();
      const payment = post(world.port, PAYMENT);
      await waitFor('the payment to wait for the answer',
        async () => (await world.linkLog()).includes('ReadAnal Chk'));
      const restart = post(world.port + 1, RRUN);
      assert.equal(await payment, APPROVAL);
      await restart;
      assert.ok(await answerAcked(world));
      const pid = await waitFor('a new agent serving', async () => {
        const [p] = await agentPids(world.root);
        return p && p !== first.pid && (await listenerOf(world.root, world.port)) === p && p;
      });
      assert.ok(pid);
      assert.equal(await post(world.port, LAST), APPROVAL);
      assert.match(await world.agentLog(), /RESTART waits for the message in progress/);
    });
  });

test('An agent killed mid-payment: the next agent\'s start-up probe does not acknowledge the orphaned answer',
  { timeout: 180_000 }, async () => {
    // The terminal finishes the payment whatever comes next, 2.5 s after
    // the host's ACK: while the new agent probes it.
    await World.run({ simulatorArgs: ['--answer-delay', '2500', '--no-supersede'] }, async (world) => {
      const first = await world.startAgent();
      const payment = wsSend(world.port, PAYMENT).catch(() => null);
      await waitFor('the payment to wait for the answer',
        async () => (await world.linkLog()).includes('ReadAnal Chk'));
      process.kill(first.pid, 'SIGKILL');
      assert.equal(await payment, null);
      const second = world.spawnAgent();
      await world.waitUntilServing(second.pid, second);
      // Serving means the probe has ended, and with it the answer that
      // came before the probe's own reply.
      await waitFor('the answer frame on the line',
        async () => (await record(world)).some((l) => l.startsWith('TX 02')));
      await sleep(500);
      assert.ok(!(await answerAcked(world)), 'an answer nobody stored was acknowledged');
      assert.match(await world.linkLog(), /CASE15 ack withheld/);
    });
  });

for (const gap of [0, 300, 700]) {
  test(`A cancel while nothing runs does not touch the payment sent ${gap} ms later`, { timeout: 120_000 }, async () => {
    await World.run({ simulatorArgs: ['--delay', '300'] }, async (world) => {
      await world.startAgent();
      await touch(world.port + 1);
      await sleep(gap);
      assert.equal(await wsSend(world.port, PAYMENT), APPROVAL);
      assert.ok(await answerAcked(world));
      assert.match(await world.linkLog(), /no exchange running: ignored/);
    });
  });
}

// The terminal acknowledges 1 s after the request and ignores the EOT.
const cancelBeforeAck = [
  { mode: 'WebSocket', webMode: 0, send: wsSend, cancel: (world) => touch(world.port + 1) },
  { mode: 'AJAX', webMode: 1, send: post, cancel: (world) => post(world.port + 1, STOP) },
];
for (const c of cancelBeforeAck) {
  test(`${c.mode}: a cancel before the terminal's ACK ends the payment and the host sends nothing after its EOT`,
    { timeout: 120_000 }, async () => {
      await World.run({ webMode: c.webMode, simulatorArgs: ['--delay', '1000', '--answer-delay', '0'] },
        async (world) => {
          await world.startAgent();
          const payment = c.send(world.port, PAYMENT);
          await waitFor('the request on the line', async () => (await record(world)).includes('LRC OK'),
            { every: 20 });
          await sleep(200);
          await c.cancel(world);
          assert.equal(await payment, '0019VEVU00030005VEVU1');
          // The terminal's late ACK came; nothing answered it.
          await waitFor('the terminal\'s ACK', async () => (await record(world)).includes('TX 06'));
          await sleep(1500);
          assert.deepEqual([...(await receivedAfterEot(world))], []);
          assert.ok(!(await answerAcked(world)));
          assert.notEqual(await c.send(world.port, LAST), APPROVAL);
        });
    });
}
