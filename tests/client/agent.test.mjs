// The client library against the real agent and the terminal simulator,
// from Node.js, in both modes: what each call resolves with, and each
// error class from the condition that produces it.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import { APPROVAL } from '../support/messages.mjs';
import { World, freePortPair, waitFor } from '../support/world.mjs';
import { writeFile } from 'node:fs/promises';

import { Agent, AgentUnreachable, IncompleteAnswer, MessageRefused, NoAcknowledgement, PortNotOpened,
         PrintFailed, ReplyLost, TerminalBusy } from '../../clients/js/ovtelquin-client.js';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');

const MODES = [['websocket', 0], ['ajax', 1]];
const reads = async (world) => ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length;

for (const [mode, webMode] of MODES) {
  test(`${mode}: pay, last, a refused code, a cancel by AbortSignal`, { timeout: 120_000 }, async () => {
    await World.run({ webMode, simulatorArgs: ['--answer-delay', '2000'] }, async (world) => {
      await world.startAgent();
      const agent = new Agent({ mode, port: world.port, WebSocket });

      const paid = await agent.pay('D1', '0000001000');
      assert.equal(paid.raw, APPROVAL);
      assert.equal(paid.result, '0000');
      assert.equal((await agent.last()).raw, APPROVAL);
      await assert.rejects(agent.raw('D90000001000'), MessageRefused);

      // Aborted while the terminal waits: the agent cancels, answers the
      // payment, and only then does pay() reject.
      const controller = new AbortController();
      const before = await reads(world);
      const payment = agent.pay('D1', '0000002000', { signal: controller.signal });
      await waitFor('the payment to wait for the answer', async () => (await reads(world)) > before);
      controller.abort();
      await assert.rejects(payment, (err) => err instanceof DOMException && err.name === 'AbortError');
    });
  });

  test(`${mode}: errors of a silent terminal and of a stopped agent`, { timeout: 120_000 }, async () => {
    await World.run({ webMode, simulatorArgs: ['--scenario', 'silent'] }, async (world) => {
      await world.startAgent();
      const agent = new Agent({ mode, port: world.port, WebSocket });
      await assert.rejects(agent.pay('D1', '0000001000'), NoAcknowledgement);
    });
    const port = await freePortPair();
    const nobody = new Agent({ mode, port, WebSocket });
    await assert.rejects(nobody.last(), (err) => err instanceof AgentUnreachable && err.reason === 'not-running');
  });
}

// A connection that dies while the terminal waits: pay() rejects with
// ReplyLost, the agent finishes the payment and stores its reply, and
// recover() returns it, so the page need not charge the card again.
for (const [mode, webMode] of MODES) {
  test(`${mode}: a reply lost with its connection, then recover()`, { timeout: 120_000 }, async () => {
    await World.run({ webMode, simulatorArgs: ['--answer-delay', '2000'] }, async (world) => {
      await world.startAgent();
      const proxy = await cuttableProxy(world.port);
      try {
        const agent = new Agent({ mode, port: proxy.port, WebSocket });
        const before = await reads(world);
        const payment = agent.pay('D1', '0000003000');
        await waitFor('the payment to wait for the answer', async () => (await reads(world)) > before);
        proxy.cut();
        await assert.rejects(payment, ReplyLost);
        const recovered = await new Agent({ mode, port: world.port, WebSocket }).recover();
        assert.equal(recovered.stored, true);
        assert.equal(recovered.raw, '0034VEVU00000022\x02OK:D10000003000 승인\x03');
      } finally {
        await proxy.close();
      }
    });
  });
}

// A TCP relay to 127.0.0.1:`target`; cut() ends every connection through it
// at once, from both sides.
async function cuttableProxy(target) {
  const net = await import('node:net');
  const sockets = new Set();
  const server = net.createServer((client) => {
    const upstream = net.connect(target, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    cut: () => { for (const s of sockets) s.destroy(); },
    close: () => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }),
  };
}

// The terminal busy with another payment (AJAX takes a second message on
// P + 1 while P waits), a port that cannot be opened, a printer that
// cannot print, an answer that never ends, and a restart.
test('ajax: busy terminal, port not opened, print failed', { timeout: 120_000 }, async () => {
  await World.run({ webMode: 1, simulatorArgs: ['--answer-delay', '2000'] }, async (world) => {
    await world.startAgent();
    const agent = new Agent({ mode: 'ajax', port: world.port });
    const before = await reads(world);
    const first = agent.pay('D1', '0000001000');
    await waitFor('the payment to wait for the answer', async () => (await reads(world)) > before);
    await assert.rejects(new Agent({ mode: 'ajax', port: world.port + 1 }).pay('D1', '0000002000'), TerminalBusy);
    assert.equal((await first).raw, APPROVAL);

    // The agent reads the terminal's port at every message.
    await writeFile(world.settingsFile(),
      `[CAT]\nCatComPort=9\nCatComBaud=115200\n[HTTP]\nWebMode=1\nServerPortAjax=${world.port}\n`);
    await assert.rejects(agent.pay('D1', '0000001000'), PortNotOpened);
    await assert.rejects(agent.print('영수증'), (err) => err instanceof PrintFailed && err.reply.result === '0011');
  });
});

test('websocket: an answer that never ends, and a restart', { timeout: 180_000 }, async () => {
  await World.run({ simulatorArgs: ['--scenario', 'ack-partial'] }, async (world) => {
    await world.startAgent();
    const agent = new Agent({ port: world.port, WebSocket });
    await assert.rejects(agent.pay('D1', '0000001000'), IncompleteAnswer);
    // Such a failure is stored, and LAST hands it back as a reply.
    const stored = await agent.last();
    assert.equal(stored.failure, true);
    assert.equal(stored.result, '0000');
    const before = (await world.agentLog()).match(/==========START==========/g).length;
    await agent.restart();
    assert.ok((await world.agentLog()).match(/==========START==========/g).length > before, 'a new agent answered');
  });
});
