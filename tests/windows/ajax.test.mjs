// OVTelquin.exe under Wine in AJAX mode, for each Windows build: a payment
// by GET, a STOP on P + 1 that cancels a payment by POST, then a payment
// by POST whose response leaves in one piece (Wine has no way to send a
// body after its head), and no "New" file left behind.

import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { test } from 'node:test';

import { APPROVAL, CANCELLED, PAYMENT, STOP, ajax } from '../support/messages.mjs';
import { forEachArchitecture, waitFor } from './wine.mjs';

// The terminal answers a second after the host's ACK: long enough to
// cancel a payment while it waits.
const SIMULATOR = ['--answer-delay', '1000'];

await forEachArchitecture(test, 'GET payment, STOP on P + 1, POST payment',
  { name: 'ajax', webMode: 1, get: 'Y', simulatorArgs: SIMULATOR }, async (world) => {
    await world.startAgent();

    let reply = await ajax(world.port, PAYMENT, { method: 'GET' });
    assert.deepEqual([reply.status, reply.text, reply.allowOrigin], [200, APPROVAL, '*']);

    const cancelled = ajax(world.port, PAYMENT);
    const readsBefore = ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length;
    await waitFor('the payment to wait for the answer', async () =>
      ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length > readsBefore);
    const stop = await ajax(world.port + 1, STOP);
    assert.equal(stop.status, 200);
    assert.equal((await cancelled).text, CANCELLED);

    reply = await ajax(world.port, PAYMENT);
    assert.deepEqual([reply.status, reply.text, reply.allowOrigin], [200, APPROVAL, '*']);
    const log = await world.agentLog();
    assert.match(log, /HttpSendResponseEntityBody End/);
    assert.doesNotMatch(log, /HttpSendResponseEntityBody Fail/);
    // The agent removes its temp file right after the response has left.
    await waitFor('the "New" temp files to go', async () =>
      (await readdir(world.programDir)).every((f) => !f.startsWith('New')));
  });
