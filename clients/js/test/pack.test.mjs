// What `npm pack` puts in the package: the module, its types, the README
// and the licence (and package.json, which every package has); no tests,
// no generator.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { test } from 'node:test';
import { promisify } from 'node:util';

test('the tarball holds the module, its types, README and licence only', async () => {
  const { stdout } = await promisify(execFile)('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'],
                                               { cwd: new URL('..', import.meta.url) });
  const [packed] = JSON.parse(stdout);
  assert.equal(packed.name, 'ovtelquin-client');
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
                   ['LICENSE', 'README.md', 'ovtelquin-client.d.ts', 'ovtelquin-client.js', 'package.json']);
  console.log(`${packed.filename}: ${packed.size} bytes packed, ${packed.unpackedSize} unpacked`);
});
