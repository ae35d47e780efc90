// OVTelquin.exe under Wine in WebSocket mode, for each Windows build: the
// start-up probe, a payment and its exact reply, LAST, a cancel through
// P + 1, fifty messages in a row after serial exchanges (each one loads
// the libraries again, which once hung the program under Wine), and RRUN,
// after which the new agent serves the next payment.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { APPROVAL, CANCELLED, LAST, PAYMENT, RRUN, touch, wsSend } from '../support/messages.mjs';
import { LIMIT, forEachArchitecture, waitFor } from './wine.mjs';

// The terminal answers a second after the host's ACK: long enough to
// cancel a payment while it waits.
const SIMULATOR = ['--answer-delay', '1000'];
const FIFTY = 50;

await forEachArchitecture(test, 'probe, payment, LAST, cancel, fifty messages, RRUN',
  { name: 'websocket', simulatorArgs: SIMULATOR }, async (world) => {
    const agent = await world.startAgent();

    // Start-up probed the terminal with the raw command "***", unframed.
    assert.match(await world.agentLog(), /\[OnInitDialog +\]\[ReqToCat_WS Success\]/);
    assert.equal((await world.received()).subarray(0, 3).toString('latin1'), '***');

    assert.equal(await wsSend(world.port, PAYMENT), APPROVAL);
    assert.equal(await wsSend(world.port, LAST), APPROVAL);

    // A cancel while the payment waits for the answer.
    const cancelled = wsSend(world.port, PAYMENT);
    const readsBefore = ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length;
    await waitFor('the payment to wait for the answer', async () =>
      ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length > readsBefore);
    await touch(world.port + 1);
    assert.equal(await cancelled, CANCELLED);
    assert.match(await world.agentLog(), /lpReqStop Call!/);

    // Fifty messages, a payment every tenth, each answered.
    for (let i = 0; i < FIFTY; i++) {
      const payment = i % 10 === 0;
      assert.equal(await wsSend(world.port, payment ? PAYMENT : LAST), APPROVAL, `message ${i + 1}`);
    }
    assert.equal(agent.exit, null);

    // RRUN: the agent announces the restart in a box; after OK a new
    // agent takes over and serves the next payment.
    const restart = wsSend(world.port, RRUN);
    await world.confirmBox(agent.pid, 'the restart announcement');
    await restart;
    await waitFor('the old agent to end', () => agent.exit, { limit: LIMIT.exit });
    const successor = await waitFor('the new agent', async () =>
      (await world.agentPids()).find((pid) => pid !== agent.pid));
    await world.waitUntilServing(successor);
    assert.equal(await wsSend(world.port, PAYMENT), APPROVAL);
  });
