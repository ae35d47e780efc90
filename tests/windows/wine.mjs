// What the tests of the Windows program share: OVTelquin.exe as a shop
// runs it, under Wine on a private X server with trayer as its
// notification area, the terminal simulator behind COM5, for each Windows
// build (x64 under wine64 on every machine, x86 under 32-bit Wine where the
// kernel runs 32-bit programs).
//
// Each world has its own Wine prefix, made fresh (a prefix remembers
// windows, registry values and services from earlier runs). In it:
//   C:\OVTelquin\        the program, Telquin.dll and OrvaPrintV105.dll
//   C:\OVVarsel, C:\ORVAlog   links to the world's data root, so the
//                        settings file and the logs are where World reads
//                        them
//   COM5                 the simulator's pseudo-terminal, as a port of the
//                        prefix's registry (Software\Wine\Ports)
// and the fonts the system's boxes and dialogs use fall back to NanumGothic
// for Hangul (a fresh prefix has no Korean font).
//
// Besides what the desktop tests read:
//   OVT_WIN64_BIN_DIR, OVT_WIN32_BIN_DIR   the folders of the x64 and x86
//       builds' OVTelquin.exe (default build/mingw64/bin, build/mingw/bin)
//
// Facts this relies on (Debian 12, Wine 8.0):
// - The listening sockets of a Windows program belong to wineserver, so the
//   agent is "serving" when P and P + 1 listen, not when it owns them.
// - /proc/<pid>/cmdline of a Windows process is its Windows command line;
//   wineserver and the prefix's services run with the same WINEPREFIX.
// - wine64 finds no 32-bit code and needs none; /usr/bin/wine would pick
//   the 32-bit loader whenever wine32 is installed, so the loaders are
//   called by their own names.

import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { copyFile, mkdir, readdir, readlink, rm, symlink, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';

import { DesktopWorld } from '../desktop/desktop.mjs';
import { Child, LIMIT, commandLineOf, isGone, isListening, readText, repoRoot, sleep, waitFor } from '../support/world.mjs';

export * from '../desktop/desktop.mjs';

const execFileP = promisify(execFile);

// The version the builds were configured with (the installers' names).
export const VERSION = process.env.OVT_VERSION ||
  /project\(OVTelquin VERSION ([\d.]+)/.exec(readFileSync(join(repoRoot, 'CMakeLists.txt'), 'utf8'))[1];

// The Wine a build needs, and whether this machine has it. The build's
// installer and the stripped files it was made of sit in its build tree.
function architecture(name, { dir, defaultDir, loader, winearch }) {
  const build = process.env[dir] || join(repoRoot, 'build', defaultDir, 'bin');
  const tree = dirname(build);
  return {
    name, build, loader, winearch, exe: join(build, 'OVTelquin.exe'),
    installer: join(tree, `OVTelquin-${VERSION}-setup-${name}.exe`),
    stage: join(tree, 'packaging', 'windows', 'stage'),
  };
}

export const ARCHITECTURES = [
  architecture('x64', { dir: 'OVT_WIN64_BIN_DIR', defaultDir: 'mingw64',
                        loader: '/usr/lib/wine/wine64', winearch: 'win64' }),
  architecture('x86', { dir: 'OVT_WIN32_BIN_DIR', defaultDir: 'mingw',
                        loader: '/usr/lib/wine/wine', winearch: 'win32' }),
];

// Why the tests of `arch` cannot run here, or false when they can. A build
// that is missing is not a reason: the test fails and says so.
export async function skipReason(arch) {
  if (!existsSync(arch.loader)) {
    return `${arch.loader} is not installed (the ${arch.winearch} Wine loader)`;
  }
  try {
    await execFileP(arch.loader, ['--version']);
  } catch (err) {
    if (/Exec format error/.test(String(err)) || err.code === 'ENOEXEC') {
      return 'this kernel runs no 32-bit programs (32-bit emulation is off)';
    }
    return `${arch.loader} --version failed: ${String(err).split('\n')[0]}`;
  }
  return false;
}

// Registers one test per architecture: `body(world)` runs in a fresh
// WineWorld of that architecture (options as World.create takes them).
// Where an architecture cannot run, its test is skipped with the reason.
export async function forEachArchitecture(test, title, options, body,
                                          { timeout = 300_000, world = WineWorld, needs = 'exe' } = {}) {
  for (const arch of ARCHITECTURES) {
    const skip = await skipReason(arch);
    test(`${arch.name}: ${title}`, { timeout, skip }, async () => {
      const preset = arch.winearch === 'win64' ? 'mingw64' : 'mingw';
      if (!existsSync(arch[needs])) {
        throw new Error(`${arch[needs]} is missing: build the ${preset} preset` +
                        (needs === 'installer' ? ' and its target "installer"' : '') + ' first');
      }
      const World = class extends world {};
      World.prototype.arch = arch;
      await World.run(options, async (world) => {
        world.name = `${arch.name}-${options.name ?? 'wine'}`;
        await body(world);
      });
    });
  }
}

// Dialog templates 103 and 102 (agent/resources/resources.h): sizes and
// the controls the tests use, in dialog units.
const SETTINGS_DIALOG = {
  width: 211, height: 143,
  wsPort: { x: 71, y: 38, w: 44, h: 12 },
  ok: { x: 101, y: 123, w: 41, h: 13 },
  cancel: { x: 149, y: 123, w: 41, h: 13 },
};
const VERSION_WINDOW = {
  width: 149, height: 59,
  ok: { x: 7, y: 38, w: 50, h: 14 },
  cancel: { x: 92, y: 38, w: 50, h: 14 },
};

// The prefix's registry values for a test: the FontLink values that give
// the system's UI fonts a Hangul fallback, and COM5 as a port of the
// prefix's own (Wine's device manager makes the device link and the
// SERIALCOMM entry, which the settings dialog lists, from it at start).
// The file has no byte-order mark, so regedit reads it, the strings of
// hex(7) values included, in the ANSI code page.
function registryFile(line) {
  const multiString = (text) =>
    `hex(7):${[...Buffer.from(`${text}\0\0`, 'latin1')].map((b) => b.toString(16).padStart(2, '0')).join(',')}`;
  const value = multiString('NanumGothic.ttf,NanumGothic');
  const fonts = ['Tahoma', 'MS Shell Dlg', 'MS Shell Dlg 2', 'Microsoft Sans Serif', 'Segoe UI'];
  return 'Windows Registry Editor Version 5.00\r\n\r\n' +
    '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]\r\n' +
    fonts.map((f) => `"${f}"=${value}\r\n`).join('') +
    '\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n' +
    `"COM5"="${line}"\r\n`;
}

export class WineWorld extends DesktopWorld {
  rootPrefix() { return 'ovt-wine-'; }

  get prefix() { return join(this.root, 'wine'); }
  get driveC() { return join(this.prefix, 'drive_c'); }

  // The environment of every Wine process of this world.
  wineEnvironment(extra = {}) {
    const env = this.desktop.env({
      WINEPREFIX: this.prefix,
      WINEARCH: this.arch.winearch,
      WINELOADER: this.arch.loader,
      WINEDEBUG: '-all',
      // No prompts to install Mono or Gecko, and no menu entries written
      // into the user's real home.
      WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d',
      ...extra,
    });
    delete env.OVTELQUIN_ROOT;
    return env;
  }

  async wine(args, { limit = 120_000 } = {}) {
    const { stdout } = await execFileP(this.arch.loader, args,
      { env: this.wineEnvironment(), encoding: 'utf8', timeout: limit });
    return stdout;
  }

  async wineserver(args) {
    await execFileP('wineserver', args, { env: this.wineEnvironment(), timeout: 60_000 })
      .catch(() => {});
  }

  // Waits for a message box of `pid`, photographs it and presses its OK
  // button with the mouse (a key press on the box went astray now and
  // then); returns once the box has gone. The settings dialog has the
  // same title: `besides` names a window that is not the box.
  async confirmBox(pid, what, { besides = null } = {}) {
    const box = await waitFor(`a box (${what}) of pid ${pid}`, async () =>
      (await this.windowsTitled('OVTelquin', pid)).find((w) => w.id !== besides),
      { limit: 30_000, every: 200 });
    // Mapped is not yet painted: the first Hangul text of a process waits
    // for its fallback font, which took more than a second at times.
    await sleep(3000);
    await this.screenshot(`box-${what.replaceAll(/\W+/g, '-')}`, { region: box });
    // The box's one button sits in the middle of its bottom edge.
    await this.desktop.click(box.id, Math.floor(box.width / 2), box.height - 21);
    await this.desktop.waitGone(`the box (${what}) to close`, box.id);
    return box;
  }

  // The agent's icon in trayer. Wine's desktop process docks every icon of
  // the prefix, so the icon is a window of explorer.exe, not of the agent.
  async trayIcon() {
    return waitFor('the tray icon in trayer', async () =>
      (await this.desktop.trayIcons()).find((w) => w.className === 'explorer.exe'),
      { limit: LIMIT.start });
  }

  // Right-clicks the icon and waits for the pop-up menu of agent `pid`.
  async openTrayMenu(icon, pid) {
    await this.desktop.click(icon.id, Math.floor(icon.width / 2), icon.height - 3, { button: 3 });
    return this.desktop.waitWindow(`the tray menu of pid ${pid}`, pid,
                                   (w) => w.overrideRedirect && w.width > 1);
  }

  // Places in dialog units, from the dialogs' templates; a window's pixels
  // per unit follow from its size (there is no frame without a window
  // manager).
  settingsButton(which) { return SETTINGS_DIALOG[which]; }
  settingsField(which) { return SETTINGS_DIALOG[which]; }
  versionButton(which) { return VERSION_WINDOW[which]; }

  async clickDialogButton(window, place) {
    const template = window.name === 'OVTelquin' ? SETTINGS_DIALOG : VERSION_WINDOW;
    const unitX = window.width / template.width;
    const unitY = window.height / template.height;
    await this.desktop.click(window.id, Math.round((place.x + place.w / 2) * unitX),
                             Math.round((place.y + place.h / 2) * unitY));
  }

  async clickDialogField(window, place) { await this.clickDialogButton(window, place); }

  async prepare() {
    await super.prepare();
    this.cleanups.push(() => this.wineserver(['-k']));
    await this.wine(['wineboot', '-i']);

    for (const name of ['OVVarsel', 'ORVAlog']) {
      await mkdir(join(this.root, name), { recursive: true });
      await symlink(join(this.root, name), join(this.driveC, name));
    }
    this.programDir = join(this.driveC, 'OVTelquin');
    await this.placeProgram();
  }

  // The program's files in C:\OVTelquin, as a build leaves them.
  async placeProgram() {
    await mkdir(this.programDir);
    for (const file of ['OVTelquin.exe', 'Telquin.dll', 'OrvaPrintV105.dll', 'close_agent.exe']) {
      await copyFile(join(this.arch.build, file), join(this.programDir, file));
    }
  }

  // The simulator, and COM5 leading to it: the registry values are read
  // when the prefix's processes start, so they are started anew.
  async startSimulator(args) {
    await super.startSimulator(args);
    const reg = join(this.root, 'prefix.reg');
    await writeFile(reg, registryFile(this.simulatorLine));
    await this.wine(['regedit', '/S', `Z:${reg.replaceAll('/', '\\')}`]);
    await this.wineserver(['-k']);
    await this.wineserver(['-w']);
  }

  // The program as a shop starts it: by its Windows path, from its folder.
  spawnAgent(args = []) {
    const agent = new Child('OVTelquin', this.arch.loader,
      ['C:\\OVTelquin\\OVTelquin.exe', ...args],
      { cwd: this.programDir, env: this.wineEnvironment() });
    this.agents.push(agent);
    return agent;
  }

  // Runs C:\OVTelquin\close_agent.exe `how` ("close": WM_CLOSE to the
  // agent's hidden window; "end-session": the messages of a log-off, which
  // return once the agent has handled them). Resolves with its exit code.
  runCloseAgent(how) {
    const tool = new Child('close_agent', this.arch.loader, ['C:\\OVTelquin\\close_agent.exe', how],
                           { cwd: this.programDir, env: this.wineEnvironment() });
    return tool.exited.then((exit) => exit.code);
  }

  // orvaResult.txt is in the program's working folder.
  resultFile() { return join(this.programDir, 'orvaResult.txt'); }

  async waitUntilServing(pid, child = null) {
    await waitFor(`the agent (pid ${pid}) to listen on ${this.port} and ${this.port + 1}`, async () => {
      if (child && child.exit) {
        throw new Error(`the agent ended while starting (${JSON.stringify(child.exit)}): ${child.stderr}`);
      }
      if (isGone(pid)) throw new Error(`the agent (pid ${pid}) has gone`);
      return (await isListening(this.port)) && (await isListening(this.port + 1));
    }, { limit: 60_000 });
  }

  // Live OVTelquin.exe processes of this prefix, whoever started them.
  async agentPids() {
    const pids = [];
    for (const entry of await readdir('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      const line = await commandLineOf(Number(entry));
      if (line === null || !/OVTelquin\.exe$/i.test(line[0] ?? '')) continue;
      const environ = await readText(`/proc/${entry}/environ`);
      if (environ !== null && `\0${environ}\0`.includes(`\0WINEPREFIX=${this.prefix}\0`) &&
          !isGone(Number(entry))) {
        pids.push(Number(entry));
      }
    }
    return pids;
  }

  // The Wine processes end with the prefix's server; then the rest.
  async close() {
    for (const a of this.agents) await a.stop();
    if (this.desktop) await this.wineserver(['-k']);
    await super.close();
  }

  async diagnostics() {
    let text = await super.diagnostics();
    const link = await readlink(join(this.prefix, 'dosdevices', 'com5')).catch(() => null);
    text += `\n--- ${this.arch.name}: prefix ${this.prefix}, com5 -> ${link}`;
    return text;
  }
}
