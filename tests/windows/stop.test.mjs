// OVTelquin.exe under Wine, for each Windows build, ended the ways an
// installer and the system end it while a payment waits for the terminal:
// WM_CLOSE to its hidden window, and the messages of a log-off (the system
// ends the process once they are answered). Either way the payment is
// answered and stored first; then the agent ends cleanly and its icon
// goes.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { APPROVAL, LAST, PAYMENT, wsSend } from '../support/messages.mjs';
import { LIMIT, forEachArchitecture, waitFor } from './wine.mjs';

// The terminal answers three seconds after the host's ACK.
const SIMULATOR = ['--answer-delay', '3000'];

await forEachArchitecture(test, 'WM_CLOSE and a log-off during a payment let it finish first',
  { name: 'stop', simulatorArgs: SIMULATOR }, async (world) => {
    for (const how of ['close', 'end-session']) {
      const agent = await world.startAgent();
      await world.trayIcon();
      const payment = wsSend(world.port, PAYMENT);
      const readsBefore = ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length;
      await waitFor('the payment to wait for the answer', async () =>
        ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length > readsBefore);

      const closed = world.runCloseAgent(how);
      // A log-off is answered only once the stop has run its course: the
      // payment's reply is out before the system may end the process.
      const first = await Promise.race([payment.then(() => 'reply'), closed.then(() => 'answered')]);
      assert.equal(first, how === 'close' ? 'answered' : 'reply', how);
      assert.equal(await payment, APPROVAL, how);
      assert.equal(await closed, 0, how);
      await waitFor(`the agent to end after ${how}`, () => agent.exit, { limit: LIMIT.exit });
      assert.deepEqual(agent.exit, { code: 0, signal: null }, how);
      await waitFor('the tray icon to go', async () => (await world.desktop.trayIcons()).length === 0);
    }
    // What the two payments stored is there for the next agent.
    await world.startAgent();
    assert.equal(await wsSend(world.port, LAST), APPROVAL);
  }, { timeout: 400_000 });
