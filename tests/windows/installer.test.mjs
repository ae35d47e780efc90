// The Windows installers under Wine, each in a fresh prefix of its own
// architecture, as a shop's technician runs them: silent with settings on
// the command line, refusing values it cannot use, installing the print
// stand-in only where no print component is, starting at logon, upgrading
// over an agent in the middle of a payment, refusing a downgrade and
// uninstalling; and once with its Korean pages, photographed.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { copyFile, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { APPROVAL, LAST, PAYMENT, wsSend } from '../support/messages.mjs';
import { Child, LIMIT, VERSION, WineWorld, forEachArchitecture, isGone, isListening, repoRoot,
         sleep, waitFor } from './wine.mjs';

const execFileP = promisify(execFile);

const UNINSTALL_KEY = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OVTelquin';
const PROGRAM_FILES = ['OVTelquin.exe', 'Telquin.dll'];
// The installer's pages are Korean where the system is (Wine takes the
// language from LANG).
const KOREAN = 'ko_KR.UTF-8';

// Makes an installer of another version from the build's staged files.
async function makeInstaller(arch, version, out) {
  await execFileP('makensis', ['-V1', `-DVERSION=${version}`, `-DARCH=${arch.name}`,
                               `-DSTAGE=${arch.stage}`, `-DOUTFILE=${out}`,
                               join(repoRoot, 'packaging', 'windows', 'OVTelquin.nsi')]);
  return out;
}

class InstallerWorld extends WineWorld {
  // Nothing is placed by hand: the installer does it.
  async placeProgram() {}

  startMenu(...names) { return join(this.driveC, 'ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs', ...names); }
  shortcuts() { return [this.startMenu('OVTelquin.lnk'), this.startMenu('StartUp', 'OVTelquin.lnk')]; }

  // Puts `file` into C:\ under its own name; returns its Windows path.
  async offer(file) {
    await copyFile(file, join(this.driveC, basename(file)));
    return `C:\\${basename(file)}`;
  }

  // Runs a program of the prefix by its Windows path; resolves with its
  // exit code once it has ended.
  async run(program, args = [], { lang = KOREAN } = {}) {
    const child = this.spawn(program, args, { lang });
    const exit = await Promise.race([child.exited, sleep(LIMIT.exit * 20, null, { ref: false })]);
    if (exit === null) throw new Error(`${program} ${args.join(' ')} did not end`);
    return exit.code;
  }

  spawn(program, args = [], { lang = KOREAN } = {}) {
    return new Child(basename(program), this.arch.loader, [program, ...args],
                     { cwd: this.driveC, env: this.wineEnvironment({ LANG: lang, LC_ALL: lang }) });
  }

  // The installed-programs entry as name -> value, or null without one.
  async uninstallEntry() {
    let out;
    try {
      out = await this.wine(['reg', 'query', UNINSTALL_KEY]);
    } catch {
      return null;
    }
    const entry = {};
    for (const line of out.split(/\r?\n/)) {
      const m = /^\s+(\S+)\s+(REG_\w+)\s+(.*)$/.exec(line);
      if (m) entry[m[1]] = m[3];
    }
    return entry;
  }

  // Waits for one agent of this prefix and returns its pid.
  async oneAgent(what) {
    const pids = await waitFor(what, async () => {
      const found = await this.agentPids();
      return found.length > 0 && found;
    }, { limit: LIMIT.start });
    assert.equal(pids.length, 1, `${what}: one agent, not ${pids}`);
    return pids[0];
  }

  async waitUntilListening() {
    await waitFor(`an agent to listen on ${this.port} and ${this.port + 1}`, async () =>
      (await isListening(this.port)) && (await isListening(this.port + 1)), { limit: 60_000 });
  }
}

async function bytes(path) { return readFile(path); }
function isDirectory(path) { return existsSync(path) && statSync(path).isDirectory(); }

// A shell link names its target and the folder it starts in, as UTF-16
// strings (and the target also in the ANSI code page).
async function assertShortcut(path, target, folder) {
  const link = await readFile(path);
  const has = (text) => link.includes(Buffer.from(text, 'utf16le')) || link.includes(Buffer.from(text, 'latin1'));
  assert.ok(has(target), `${path} leads to ${target}`);
  assert.ok(link.includes(Buffer.from(folder, 'utf16le')), `${path} starts in ${folder}`);
}

function iniValues(text) {
  const values = {};
  let section = '';
  for (const line of text.split(/\r?\n/)) {
    const head = /^\[(.*)\]$/.exec(line);
    if (head) section = head[1];
    else if (line.includes('=')) values[`${section}.${line.slice(0, line.indexOf('='))}`] = line.slice(line.indexOf('=') + 1);
  }
  return values;
}

// Values the installer cannot use, each alone or after a good one: the
// installer says so with exit code 2 and changes nothing.
const REFUSED = [
  ['/WsPort=70000'],
  ['/WsPort=0'],
  ['/AjaxPort=65535'],
  ['/AjaxPort=abc'],
  ['/WsPort='],
  ['/WebMode=2'],
  ['/ComPort=COM0'],
  ['/ComPort=LPT1'],
  ['/Baud=14400'],
  ['/WsPort=8090', '/Baud=12345'],
  ['/Wsport8090'],
  ['/Bogus=1'],
];

await forEachArchitecture(test, 'silent install and uninstall: files, settings, entries, the print stand-in',
  { name: 'install' }, async (world) => {
    const setup = await world.offer(world.arch.installer);
    // A new PC: no settings or log folder yet.
    await rm(join(world.driveC, 'OVVarsel'));
    await rm(join(world.driveC, 'ORVAlog'));

    for (const args of REFUSED) {
      assert.equal(await world.run(setup, ['/S', ...args, '/D=C:\\OVT']), 2, args.join(' '));
    }
    for (const place of ['OVT', 'OVVarsel', 'ORVAlog', join('Program Files', 'OVTelquin')]) {
      assert.ok(!existsSync(join(world.driveC, place)), `refused options left ${place} alone`);
    }
    assert.equal(await world.uninstallEntry(), null);

    // Settings from the command line, in any case and order. The PC has no
    // print component, so the stand-in comes along.
    assert.equal(await world.run(setup, ['/S', '/webmode=1', '/AjaxPort=09090', '/ComPort=com7',
                                         '/Baud=38400', '/D=C:\\OVT']), 0);
    const dir = join(world.driveC, 'OVT');
    for (const file of [...PROGRAM_FILES, 'OrvaPrintV105.dll']) {
      assert.deepEqual(await bytes(join(dir, file)), await bytes(join(world.arch.stage, file)), file);
    }
    assert.ok(existsSync(join(dir, 'uninstall.exe')));
    assert.ok(isDirectory(join(world.driveC, 'OVVarsel')) && isDirectory(join(world.driveC, 'ORVAlog')));
    const ini = join(world.driveC, 'OVVarsel', 'OVVARSEL.ini');
    assert.deepEqual(iniValues(await readFile(ini, 'latin1')), {
      'HTTP.WebMode': '1', 'HTTP.ServerPortAjax': '9090', 'CAT.CatComPort': '7', 'CAT.CatComBaud': '38400',
    });
    for (const link of world.shortcuts()) await assertShortcut(link, 'C:\\OVT\\OVTelquin.exe', 'C:\\OVVarsel');
    const entry = await world.uninstallEntry();
    assert.equal(entry.DisplayName, 'OVTelquin');
    assert.equal(entry.DisplayVersion, VERSION);
    assert.equal(entry.Publisher, 'OVTelquin');
    assert.equal(entry.DisplayIcon, 'C:\\OVT\\OVTelquin.exe,0');
    assert.equal(entry.UninstallString, '"C:\\OVT\\uninstall.exe"');
    assert.equal(entry.QuietUninstallString, '"C:\\OVT\\uninstall.exe" /S');
    assert.ok(Number(entry.EstimatedSize) > 100, `EstimatedSize ${entry.EstimatedSize} (KiB)`);

    // An agent without a window (--headless) cannot be asked to end: setup
    // and the uninstaller find its files in use and stop with exit code 6,
    // changing nothing, instead of skipping them.
    const headless = world.spawn('C:\\OVT\\OVTelquin.exe', ['--headless']);
    await waitFor('the windowless agent to start', () =>
      existsSync(join(world.driveC, 'ORVAlog')) &&
      readdirSync(join(world.driveC, 'ORVAlog')).some((n) => n.startsWith('OVTelquin_')));
    assert.equal(await world.run(setup, ['/S', '/WsPort=8090']), 6);
    assert.equal(await world.run('C:\\OVT\\uninstall.exe', ['/S', '_?=C:\\OVT']), 6);
    for (const file of PROGRAM_FILES) {
      assert.deepEqual(await bytes(join(dir, file)), await bytes(join(world.arch.stage, file)), file);
    }
    assert.equal((await world.uninstallEntry()).DisplayVersion, VERSION);
    assert.equal(iniValues(await readFile(ini, 'latin1'))['HTTP.ServerPortWebsocket'], undefined);
    await headless.stop();
    await rm(join(world.driveC, 'ORVAlog'), { recursive: true });
    await mkdir(join(world.driveC, 'ORVAlog'));

    // What the agent wrote stays after an uninstall.
    const result = join(world.driveC, 'OVVarsel', 'orvaResult.txt');
    await writeFile(result, APPROVAL);
    await writeFile(join(world.driveC, 'ORVAlog', 'OVTelquin_20261213.log'), 'a day\r\n');
    const settings = await bytes(ini);
    assert.equal(await world.run('C:\\OVT\\uninstall.exe', ['/S', '_?=C:\\OVT']), 0);
    for (const file of [...PROGRAM_FILES, 'OrvaPrintV105.dll']) {
      assert.ok(!existsSync(join(dir, file)), `${file} removed`);
    }
    for (const link of world.shortcuts()) assert.ok(!existsSync(link), `${link} removed`);
    assert.equal(await world.uninstallEntry(), null);
    assert.deepEqual(await bytes(ini), settings);
    assert.equal(await readFile(result, 'utf8'), APPROVAL);
    assert.ok(existsSync(join(world.driveC, 'ORVAlog', 'OVTelquin_20261213.log')));

    // A print component of the shop's, in the program folder or where the
    // system finds it first, is neither replaced nor hidden by the
    // stand-in; /NoPrintStandIn leaves it out. Setup and uninstaller leave
    // a settings file alone when no option names a setting. The first
    // uninstall runs as the installed-programs list runs it (it copies
    // itself away, so its own file can go too).
    const odd = '; kept as written\r\n[HTTP]\r\nWebMode = 0\r\nServerPortWebsocket=8088\r\n\r\n[CAT]\nCatComPort=3\n';
    await writeFile(ini, odd);
    const system32 = join(world.driveC, 'windows', 'system32', 'OrvaPrintV105.dll');
    for (const { folder, shopFile, args } of [
      { folder: 'Shop', shopFile: join(world.driveC, 'Shop', 'OrvaPrintV105.dll'), args: ['/PrintStandIn'] },
      { folder: 'Sys', shopFile: system32, args: [] },
      { folder: 'Bare', shopFile: null, args: ['/NoPrintStandIn'] },
    ]) {
      const where = join(world.driveC, folder);
      if (shopFile) {
        await mkdir(join(shopFile, '..'), { recursive: true });
        await writeFile(shopFile, 'the shop\'s print component');
      }
      assert.equal(await world.run(setup, ['/S', ...args, `/D=C:\\${folder}`]), 0, folder);
      assert.ok(existsSync(join(where, 'OVTelquin.exe')), folder);
      const standIn = join(where, 'OrvaPrintV105.dll');
      if (shopFile === standIn) {
        assert.equal(await readFile(standIn, 'utf8'), 'the shop\'s print component', folder);
      } else {
        assert.ok(!existsSync(standIn), `${folder}: no stand-in`);
      }
      if (folder === 'Shop') {
        assert.equal(await world.run(`C:\\${folder}\\uninstall.exe`, ['/S']), 0);
        await waitFor('the uninstaller to finish', () => !existsSync(join(where, 'uninstall.exe')),
                      { limit: 60_000 });
      } else {
        assert.equal(await world.run(`C:\\${folder}\\uninstall.exe`, ['/S', `_?=C:\\${folder}`]), 0);
      }
      assert.equal(await world.uninstallEntry(), null, folder);
      assert.ok(!existsSync(join(where, 'OVTelquin.exe')) && !existsSync(join(where, 'Telquin.dll')), folder);
      if (shopFile) {
        assert.equal(await readFile(shopFile, 'utf8'), 'the shop\'s print component', folder);
        if (shopFile === system32) await rm(system32);
      }
      assert.equal(await readFile(ini, 'latin1'), odd, folder);
    }
  }, { world: InstallerWorld, needs: 'installer', timeout: 400_000 });

// The terminal answers three seconds after the host's ACK, so a payment is
// still waiting when the upgrade begins.
await forEachArchitecture(test, 'logon start, upgrade during a payment, no downgrade, uninstall of a running agent',
  { name: 'upgrade', simulatorArgs: ['--answer-delay', '3000'] }, async (world) => {
    const older = await world.offer(await makeInstaller(world.arch, '4.0.0.1',
      join(world.root, `OVTelquin-4.0.0.1-setup-${world.arch.name}.exe`)));
    const current = await world.offer(world.arch.installer);
    const ini = world.settingsFile();
    const settings = await bytes(ini);

    assert.equal(await world.run(older, ['/S', '/D=C:\\OVTelquin']), 0);
    assert.equal((await world.uninstallEntry()).DisplayVersion, '4.0.0.1');
    assert.deepEqual(await bytes(ini), settings, 'no options: the settings file is not touched');

    // The logon: the shell starts the Startup folder's shortcut.
    const logon = Date.now();
    // (Not through execFile: the agent inherits start's output pipes, and
    // execFile waits for them to close.)
    assert.equal(await world.run('start', ['/unix', world.startMenu('StartUp', 'OVTelquin.lnk')]), 0);
    const first = await world.oneAgent('the agent started at logon');
    await world.waitUntilListening();
    console.log(`${world.arch.name}: logon to listening ${Date.now() - logon} ms`);
    assert.match(await wsSend(world.port, LAST), /^\d{4}VEVU/);
    assert.equal(await wsSend(world.port, PAYMENT), APPROVAL);
    // Started in the settings folder, where it keeps the last reply.
    assert.ok(existsSync(join(world.root, 'OVVarsel', 'orvaResult.txt')));

    // The upgrade begins while a payment waits for the terminal's answer.
    await world.trayIcon();
    const reads = async () => ((await world.linkLog()).match(/ReadAnal Chk/g) ?? []).length;
    const readsBefore = await reads();
    const payment = wsSend(world.port, PAYMENT);
    await waitFor('the payment to wait for the answer', async () => (await reads()) > readsBefore);
    const started = Date.now();
    assert.equal(await world.run(current, ['/S']), 0);
    console.log(`${world.arch.name}: upgrade over a running agent ${Date.now() - started} ms`);
    assert.equal(await payment, APPROVAL);
    assert.ok(isGone(first), 'the old agent has ended');
    const second = await world.oneAgent('the agent setup started again');
    assert.notEqual(second, first);
    await world.waitUntilListening();
    assert.equal(await wsSend(world.port, LAST), APPROVAL);
    assert.equal((await world.uninstallEntry()).DisplayVersion, VERSION);
    for (const file of PROGRAM_FILES) {
      assert.deepEqual(await bytes(join(world.driveC, 'OVTelquin', file)), await bytes(join(world.arch.stage, file)));
    }
    assert.deepEqual(await bytes(ini), settings, 'the upgrade kept the settings byte for byte');

    // An older version over it: refused when silent, nothing changed.
    assert.equal(await world.run(older, ['/S']), 3);
    assert.equal((await world.uninstallEntry()).DisplayVersion, VERSION);
    assert.deepEqual(await world.agentPids(), [second]);

    // The uninstaller ends the running agent first.
    const removing = Date.now();
    assert.equal(await world.run('C:\\OVTelquin\\uninstall.exe', ['/S', '_?=C:\\OVTelquin']), 0);
    console.log(`${world.arch.name}: uninstall of a running agent ${Date.now() - removing} ms`);
    assert.ok(isGone(second), 'the agent has ended');
    await waitFor('the tray icon to go', async () => (await world.desktop.trayIcons()).length === 0);
    for (const file of PROGRAM_FILES) assert.ok(!existsSync(join(world.driveC, 'OVTelquin', file)), file);
    for (const link of world.shortcuts()) assert.ok(!existsSync(link), link);
    assert.equal(await world.uninstallEntry(), null);
    assert.deepEqual(await bytes(ini), settings);
    assert.ok(existsSync(join(world.root, 'OVVarsel', 'orvaResult.txt')));
    assert.match(await world.agentLog(), /==========START==========/);
  }, { world: InstallerWorld, needs: 'installer', timeout: 500_000 });

// The Korean pages, with the mouse: welcome, components, folder, progress,
// finish. Photographed for the documentation.
await forEachArchitecture(test, 'the Korean pages, clicked through',
  { name: 'pages' }, async (world) => {
    const setup = await world.offer(world.arch.installer);
    const child = world.spawn(setup, ['/D=C:\\OVTelquin']);
    // NSIS's Korean caption ends in a blank.
    const wizard = (w) => /^OVTelquin 설치\s*$/.test(w.name ?? '') && !w.overrideRedirect;
    const page = async (what, ready = () => true) => {
      const window = await waitFor(`the installer window (${what})`, async () =>
        ready() && (await world.desktop.windowsOf(child.pid, wizard))[0], { limit: LIMIT.start });
      // Painting follows mapping; the first Hangul text waits for its font.
      await sleep(2500);
      await world.screenshot(`installer-${what}`, { region: window });
      return window;
    };
    // The wizard's buttons, as fractions of its size: Next (Install,
    // Finish) and the finish page's "start now" box.
    const next = async (window) => world.desktop.click(window.id, Math.round(window.width * 0.729),
                                                       Math.round(window.height * 0.936));
    for (const what of ['welcome', 'components', 'folder']) await next(await page(what));
    // The progress page moves on by itself once the files are in.
    const finish = await page('finish', () => existsSync(join(world.driveC, 'OVTelquin', 'uninstall.exe')));
    await next(finish);
    const exit = await Promise.race([child.exited, sleep(30_000, null, { ref: false })]);
    assert.deepEqual(exit, { code: 0, signal: null });
    // "Start now" was ticked: the agent runs, started in the settings folder.
    await world.oneAgent('the agent started from the finish page');
    await world.waitUntilListening();
    assert.match(await wsSend(world.port, LAST), /^\d{4}VEVU/);
  }, { world: InstallerWorld, needs: 'installer', timeout: 300_000 });
