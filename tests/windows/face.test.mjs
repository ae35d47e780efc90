// OVTelquin.exe's face under Wine, for each Windows build, driven with the
// mouse like a person: the tray icon docked, a second copy refused in a
// box, the menu (설정 bold, 종료), the settings dialog, the version window
// on a double-click, a new WebSocket port that restarts the agent on it,
// 종료, and a terminal that cannot be reached at start-up, whose box holds
// the start until OK. Screenshots of the menu, the dialog, the version
// window and the boxes are saved for a person to look at.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import { APPROVAL, PAYMENT, wsSend } from '../support/messages.mjs';
import { LIMIT, around, forEachArchitecture, freePortPair, isListening, waitFor } from './wine.mjs';

// The settings file's keys and values, whatever its line ends and order.
function settings(text) {
  return Object.fromEntries(text.split(/\r?\n/).filter((l) => l.includes('='))
    .map((l) => l.split('=')).sort());
}

// Menu 129: 설정, then 종료.
const MENU_ITEMS = 2;
const SETTINGS_ITEM = 0;
const EXIT_ITEM = 1;

await forEachArchitecture(test, 'tray icon, menu, settings dialog, version window, restart on a new port, 종료, probe box',
  { name: 'face' }, async (world) => {
    const { desktop } = world;
    const first = await world.startAgent();
    let icon = await world.trayIcon();
    await world.screenshot('screen');

    // A second copy: its box, then exit 18; the first goes on.
    const second = world.spawnAgent();
    await world.confirmBox(second.pid, 'already running');
    await waitFor('the second copy to end', () => second.exit, { limit: LIMIT.exit });
    assert.deepEqual(second.exit, { code: 18, signal: null });
    assert.match(await world.agentLog(), /이미 프로그램이 실행중입니다\./);
    assert.equal(first.exit, null);

    // The menu, then 설정: the settings dialog; 취소 saves nothing.
    const stored = await readFile(world.settingsFile(), 'utf8');
    let menu = await world.openTrayMenu(icon, first.pid);
    const panel = await desktop.info(desktop.panel);
    await world.screenshot('tray-menu', { region: around([panel, menu], 24) });
    await world.chooseFromMenu(menu, SETTINGS_ITEM, MENU_ITEMS);
    let dialog = await world.windowTitled('OVTelquin', first.pid);
    await world.screenshot('settings', { window: dialog.id });
    await world.clickDialogButton(dialog, world.settingsButton('cancel'));
    await desktop.waitGone('the settings dialog to close on 취소', dialog.id);
    assert.equal(await readFile(world.settingsFile(), 'utf8'), stored);

    // Opened again, 확인 on what it shows: the terminal is probed and the
    // settings written back as shown. Had the dialog shown anything but the
    // stored mode and ports, the agent would announce a restart.
    menu = await world.openTrayMenu(icon, first.pid);
    await world.chooseFromMenu(menu, SETTINGS_ITEM, MENU_ITEMS);
    dialog = await world.windowTitled('OVTelquin', first.pid);
    await world.clickDialogButton(dialog, world.settingsButton('ok'));
    const outcome = await waitFor('the settings dialog to close, or a box', async () => {
      const others = (await world.windowsTitled('OVTelquin', first.pid)).filter((w) => w.id !== dialog.id);
      if (others.length > 0) return 'a box';
      const w = await desktop.info(dialog.id);
      return w === null || !w.viewable ? 'closed' : null;
    }, { limit: LIMIT.reply });
    assert.equal(outcome, 'closed');
    // The file had no AJAX port: the dialog showed the default, now written.
    assert.deepEqual(settings(await readFile(world.settingsFile(), 'utf8')),
                     { ...settings(stored), ServerPortAjax: '9088' });
    assert.equal(first.exit, null);

    // A double-click on the icon: the version window; 확인 hides it again.
    await world.clickIcon(icon, { double: true });
    const version = await world.windowTitled('Orva Virtual Telquin', first.pid);
    await world.screenshot('version', { window: version.id });
    await world.clickDialogButton(version, world.versionButton('ok'));
    await desktop.waitGone('the version window to hide', version.id);
    assert.equal(first.exit, null);

    // A new WebSocket port typed into the dialog, then 확인 with the
    // terminal answering: the announcement, and a new agent on that port.
    const port = await freePortPair();
    menu = await world.openTrayMenu(icon, first.pid);
    await world.chooseFromMenu(menu, SETTINGS_ITEM, MENU_ITEMS);
    dialog = await world.windowTitled('OVTelquin', first.pid);
    await world.clickDialogField(dialog, world.settingsField('wsPort'));
    // The edit control of the system takes no Ctrl+A: emptied from its end.
    await desktop.xdotool('key', 'End', ...Array(5).fill('BackSpace'));
    await desktop.type(String(port));
    await world.screenshot('settings-new-port', { window: dialog.id });
    await world.clickDialogButton(dialog, world.settingsButton('ok'));
    await world.confirmBox(first.pid, 'ports changed', { besides: dialog.id });
    await waitFor('the old agent to end', () => first.exit, { limit: LIMIT.exit });
    assert.match(await readFile(world.settingsFile(), 'utf8'), new RegExp(`ServerPortWebsocket=${port}\\r?\\n`));
    world.port = port;
    const successor = await waitFor('the new agent', async () => (await world.agentPids())[0]);
    await world.waitUntilServing(successor);
    assert.equal(await wsSend(port, PAYMENT), APPROVAL);

    // 종료: the agent ends and its icon goes.
    icon = await world.trayIcon();
    menu = await world.openTrayMenu(icon, successor);
    await world.chooseFromMenu(menu, EXIT_ITEM, MENU_ITEMS);
    await waitFor('the agent to end on 종료', async () => (await world.agentPids()).length === 0,
                  { limit: LIMIT.exit });
    await waitFor('the tray icon to go', async () => (await desktop.trayIcons()).length === 0);

    // No terminal behind COM5 (its line has gone): start-up shows its box
    // and starts no front end until OK.
    await world.simulator.stop();
    const lonely = world.spawnAgent();
    await world.windowTitled('OVTelquin', lonely.pid);
    assert.equal(await isListening(world.port), false);
    await world.confirmBox(lonely.pid, 'terminal not reached');
    await world.waitUntilServing(lonely.pid, lonely);
    assert.match(await world.agentLog(), /\[OnInitDialog +\]\[ReqToCat_WS Fail!\]/);
  }, { timeout: 400_000 });
