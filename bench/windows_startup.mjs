// Start-up and idle memory of the Windows program under Wine, beside the
// Linux agent, side by side in one run on the same kind of desktop (Xvfb
// with trayer, the simulator behind COM5, WebSocket mode):
//
//   node bench/windows_startup.mjs [STARTS]        (default 5)
//
// For each build (the Linux agent with its Qt face, OVTelquin.exe x64 under
// wine64, x86 under 32-bit Wine where the kernel runs it), STARTS times:
// start the agent, measure until it listens on P and P + 1 (the start-up
// includes its fixed 500 ms before the single-instance check and the probe
// of the terminal), let it idle 5 s, read its resident memory (VmRSS of the
// program's own process; Wine's server and services not counted), end it.
// Prints the median and the spread of each. A program run by hand, not a
// test: it reports figures and fails on nothing but an error.
//
// Needs the default, mingw64 and (for x86) mingw builds, and node_modules
// (npm ci) for the test support it shares with tests/windows.

import { readFile } from 'node:fs/promises';

import { DesktopWorld } from '../tests/desktop/desktop.mjs';
import { ARCHITECTURES, WineWorld, skipReason } from '../tests/windows/wine.mjs';
import { isGone, isListening, sleep, waitFor } from '../tests/support/world.mjs';

const STARTS = Number(process.argv[2] ?? 5);
const IDLE_MS = 5000;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function residentKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'latin1');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]);
}

async function measure(WorldKind, label) {
  const startups = [];
  const memory = [];
  await WorldKind.run({}, async (world) => {
    world.name = `bench-${label}`;
    for (let i = 0; i < STARTS; i++) {
      const began = performance.now();
      const agent = world.spawnAgent();
      await waitFor('the agent to listen', async () =>
        (await isListening(world.port)) && (await isListening(world.port + 1)), { every: 20, limit: 60_000 });
      startups.push(performance.now() - began);
      await sleep(IDLE_MS);
      memory.push(await residentKiB(agent.pid));
      await agent.stop();
      await waitFor('the agent to end', () => isGone(agent.pid));
      await waitFor('the ports to close', async () =>
        !(await isListening(world.port)) && !(await isListening(world.port + 1)));
    }
  });
  return { label, startups, memory };
}

const rows = [await measure(DesktopWorld, 'Linux (Qt face)')];
for (const arch of ARCHITECTURES) {
  const skip = await skipReason(arch);
  if (skip) {
    console.log(`${arch.name}: skipped: ${skip}`);
    continue;
  }
  const Kind = class extends WineWorld {};
  Kind.prototype.arch = arch;
  rows.push(await measure(Kind, `Windows ${arch.name} under Wine`));
}

console.log(`\n${STARTS} starts each; idle memory after ${IDLE_MS / 1000} s`);
console.log('build                         start→listening median (min–max)   idle VmRSS median (min–max)');
for (const { label, startups, memory } of rows) {
  const ms = (x) => `${Math.round(x)} ms`;
  const kib = (x) => `${(x / 1024).toFixed(1)} MiB`;
  console.log(`${label.padEnd(30)}${`${ms(median(startups))} (${ms(Math.min(...startups))}–${ms(Math.max(...startups))})`.padEnd(37)}` +
              `${kib(median(memory))} (${kib(Math.min(...memory))}–${kib(Math.max(...memory))})`);
}
