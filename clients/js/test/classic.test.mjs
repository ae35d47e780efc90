// The classic-script form beside the example page is the module's code as
// it is now, and offers the same exports.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import vm from 'node:vm';

import { classicScript } from '../build-classic.mjs';
import * as client from '../ovtelquin-client.js';

const committed = new URL('../../../examples/pos-page/ovtelquin-client.classic.js', import.meta.url);

test('the example page carries the current classic form of the module', async () => {
  const text = await classicScript();
  assert.equal(await readFile(committed, 'utf8'), text,
               'run: node clients/js/build-classic.mjs examples/pos-page/ovtelquin-client.classic.js');
  const context = vm.createContext({ TextEncoder, TextDecoder, setTimeout, clearTimeout, DOMException });
  vm.runInContext(text, context);
  assert.deepEqual(Object.keys(context.OVTelquin).sort(), Object.keys(client).sort());
  assert.equal(context.OVTelquin.payment('D1', '1000'), client.payment('D1', '1000'));
});
