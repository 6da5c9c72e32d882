// The console's controller: reads the service's state, shows it, runs the user's actions.
import * as api from './api.js';
import {follow} from './live.js';
import {
  accessText, deviceKey, elapsedText, findPort, noteNodes, renderBoxes, renderPorts, renderWanted,
} from './view.js';

const $ = (id) => document.getElementById(id);
const ADD_BOX = 'form:add-box';
const SETTINGS = 'form:settings';
// Bursts of events (an attach sends several) become one re-read.
const COALESCE_MS = 40;
const RETRY_UNREACHABLE_MS = 3000;
const DONE_NOTE_MS = 6000;
const LINK_TEXTS = {
  connecting: 'Connecting to the service…',
  live: 'Live: changes show as they happen',
  reconnecting: 'Reconnecting to the service…',
  off: 'No live updates from this service: the page shows changes after its own actions',
  down: 'The service does not answer; trying again…',
};

let data = {boxes: {}, ports: [], portsError: '', config: null, wanted: null};
// Who this caller is to the service; until it says, the caller may change, as before it told callers apart.
let access = {mayChange: true, user: null, group: null};
// Asked with the first read, after the event stream opens again (the service may be another one
// now) and after a refusal of the caller.
let accessWanted = true;
let streamWasLive = false;
let loaded = false;
let reads = 0;
let streamState = 'connecting';
let reachable = true;
// Running actions, refusals and results, by deviceKey(box, busid); a box's own under busid ''.
const notes = new Map();
let settingsEdited = false;
let lastFocus = null;

// --- reading and showing ------------------------------------------------------------------------

let refreshTimer = null;
let refreshing = false;
let refreshAgain = false;

function scheduleRefresh(delay = COALESCE_MS) {
  if (refreshTimer === null) refreshTimer = setTimeout(refresh, delay);
}

async function refresh() {
  refreshTimer = null;
  if (refreshing) {
    refreshAgain = true;
    return;
  }
  refreshing = true;
  const started = performance.now();
  const askAccess = accessWanted;
  accessWanted = false;
  try {
    const [read, who] = await Promise.all([api.readAll(reads === 0), askAccess ? api.readAccess(reads === 0) : null]);
    data = read;
    if (who) access = who;
    reachable = true;
    loaded = true;
    reads += 1;
    // Switches show what was asked of the service until a read that began after its answer.
    for (const note of notes.values()) {
      if (note.flags && note.finished < started) delete note.flags;
    }
    render();
    document.body.dataset.reads = String(reads);
    if (reads === 1) performance.mark('console-first-render');
  } catch (error) {
    accessWanted = accessWanted || askAccess;
    if (!(error instanceof api.ServiceUnreachable)) throw error;
    reachable = false;
    showLink();
    setTimeout(() => scheduleRefresh(0), RETRY_UNREACHABLE_MS);
  } finally {
    refreshing = false;
    if (refreshAgain) {
      refreshAgain = false;
      scheduleRefresh(0);
    }
  }
}

function showLink() {
  const state = reachable ? streamState : 'down';
  const link = $('link-state');
  if (link.dataset.link === state) return;
  link.dataset.link = state;
  link.textContent = LINK_TEXTS[state];
}

function showNote(element, note) {
  element.replaceChildren(...noteNodes(note));
  if (note) element.dataset.kind = note.kind;
  else delete element.dataset.kind;
}

// A caller who may not change finds every control that would disabled, and one line saying why.
function showAccess() {
  const line = $('access');
  const text = accessText(access);
  if (line.textContent !== text) line.textContent = text;
  line.hidden = text === '';
  document.body.dataset.mayChange = String(access.mayChange);
  for (const control of document.querySelectorAll('#add-box :is(input, button), #settings-form :is(input, button)')) {
    control.disabled = !access.mayChange;
  }
}

function render() {
  showLink();
  if (!loaded) return;
  showAccess();
  const locked = !access.mayChange;
  const boxCount = renderBoxes($('box-list'), data.boxes, data.ports, notes, locked);
  $('boxes-empty').hidden = boxCount > 0;
  const portCount = renderPorts($('port-list'), data.ports, notes, locked);
  $('ports-empty').hidden = portCount > 0 && !data.portsError;
  $('ports-empty').textContent = data.portsError ?
    'The attached ports could not be read: ' + data.portsError : 'No device is attached to this computer.';
  $('wanted').hidden = data.wanted === null;
  if (data.wanted !== null) $('wanted-empty').hidden = renderWanted($('wanted-list'), data.wanted) > 0;
  fillSettings();
  showNote($('add-box-note'), notes.get(ADD_BOX));
  showNote($('settings-note'), notes.get(SETTINGS));
  restoreFocus();
  tickElapsed();
}

function fillSettings() {
  if (!data.config || settingsEdited) return;
  $('connect-timeout').value = String(Number((data.config.connectTimeout / 1e9).toFixed(3)));
  $('auto-start').checked = data.config.autoStart === true;
}

// --- focus across re-renders --------------------------------------------------------------------

function describeFocus(element) {
  const row = element.closest('li.device, article.box, li[data-port]');
  if (!row) return null;
  return {
    selector: row.matches('li[data-port]') ?
      'li[data-port="' + CSS.escape(row.dataset.port) + '"]' :
      row.matches('li.device') ?
        'li.device[data-box="' + CSS.escape(row.dataset.box) + '"][data-busid="' + CSS.escape(row.dataset.busid) + '"]' :
        'article.box[data-box="' + CSS.escape(row.dataset.box) + '"]',
    control: element.dataset.action ? '[data-action="' + element.dataset.action + '"]' :
      element.dataset.flag ? '[data-flag="' + element.dataset.flag + '"]' : null,
  };
}

// A re-render replaces the rows; the control that had the focus, or the nearest one in its row, gets it back.
function restoreFocus() {
  const active = document.activeElement;
  if (!lastFocus || (active && active !== document.body && document.contains(active))) return;
  const row = document.querySelector(lastFocus.selector);
  if (!row) return;
  const usable = (element) => element && !element.hidden && !element.disabled;
  const same = lastFocus.control ? row.querySelector(lastFocus.control) : null;
  const target = usable(same) ? same : [...row.querySelectorAll('button, input')].find(usable);
  if (target) target.focus({preventScroll: true});
}

// --- actions ------------------------------------------------------------------------------------

let ticker = null;

function tickElapsed() {
  const running = [...notes.values()].some((note) => note.kind === 'running');
  if (running && ticker === null) ticker = setInterval(tickElapsed, 100);
  if (!running && ticker !== null) {
    clearInterval(ticker);
    ticker = null;
  }
  for (const span of document.querySelectorAll('.elapsed')) span.textContent = elapsedText(Number(span.dataset.started));
}

// Shows the action as running with its elapsed time, then the service's own text when it refuses.
// extra rides along in the note (a switch's requested flags).
async function runAction(key, label, work, doneText, extra = {}) {
  if (notes.get(key)?.kind === 'running') return null;
  notes.set(key, {kind: 'running', text: label + '…', started: performance.now(), ...extra});
  render();
  let envelope;
  try {
    envelope = await work();
  } catch (error) {
    envelope = {code: 0, msg: 'The service did not answer: ' + error.message};
  }
  const note = api.succeeded(envelope) ?
    {kind: 'done', text: doneText, finished: performance.now(), ...extra} :
    {kind: 'error', text: envelope.msg};
  if (api.forbidden(envelope)) accessWanted = true;
  notes.set(key, note);
  if (note.kind === 'done') {
    setTimeout(() => {
      if (notes.get(key) !== note) return;
      notes.delete(key);
      render();
    }, DONE_NOTE_MS);
  }
  render();
  scheduleRefresh(0);
  return envelope;
}

function deviceAction(action, box, busid) {
  const key = deviceKey(box, busid);
  if (action === 'attach') return runAction(key, 'Attaching', () => api.attach(box, busid), 'Attached.');
  if (action === 'release') return runAction(key, 'Releasing', () => api.release(box, busid), 'Released by the box.');
  if (action === 'detach') {
    return runAction(key, 'Detaching', () => {
      const port = findPort(data.ports, box, busid);
      if (!port) return Promise.resolve({code: 0, msg: 'This device is no longer attached here.'});
      return api.detach(box, busid, port.port);
    }, 'Detached.');
  }
  return null;
}

function onClick(event) {
  const button = event.target.closest('button[data-action]');
  if (!button || button.disabled) return;
  const device = button.closest('li.device');
  const port = button.closest('li[data-port]');
  const box = button.closest('article.box');
  if (device) {
    deviceAction(button.dataset.action, device.dataset.box, device.dataset.busid);
  } else if (port) {
    deviceAction('detach', port.dataset.portBox, port.dataset.portBusid);
  } else if (box && button.dataset.action === 'remove-box') {
    const address = box.dataset.box;
    runAction(deviceKey(address, ''), 'Removing', () => api.removeBox(address), 'Removed.');
  }
}

function onSwitch(event) {
  const input = event.target;
  if (!input.matches('input[data-flag]')) return;
  const row = input.closest('li.device');
  const flag = (name) => row.querySelector('input[data-flag="' + name + '"]').checked;
  const flags = {autoConnect: flag('autoConnect'), autoDisconnect: flag('autoDisconnect')};
  runAction(deviceKey(row.dataset.box, row.dataset.busid), 'Saving',
      () => api.setDeviceAuto(row.dataset.box, row.dataset.busid, flags.autoConnect, flags.autoDisconnect),
      'Saved.', {flags});
}

async function onAddBox(event) {
  event.preventDefault();
  const input = $('add-box-address');
  const address = input.value.trim();
  if (!address) {
    notes.set(ADD_BOX, {kind: 'error', text: 'Enter the address of a box, for example 192.168.1.20.'});
    render();
    return;
  }
  const envelope = await runAction(ADD_BOX, 'Asking ' + address, () => api.addBox(address), 'Added ' + address + '.');
  if (envelope && api.succeeded(envelope)) input.value = '';
}

async function onSaveSettings(event) {
  event.preventDefault();
  const seconds = Number($('connect-timeout').value);
  if ($('connect-timeout').value.trim() === '' || !Number.isFinite(seconds) || seconds < 0 || seconds > 1e6) {
    notes.set(SETTINGS, {kind: 'error', text: 'Enter the time limit in seconds, for example 5.'});
    render();
    return;
  }
  const changes = {connectTimeout: Math.round(seconds * 1e9), autoStart: $('auto-start').checked};
  const envelope = await runAction(SETTINGS, 'Saving', () => api.saveSettings(changes), 'Saved.');
  if (envelope && api.succeeded(envelope)) {
    settingsEdited = false;
    data.config = envelope.data;
    render();
  }
}

// --- start --------------------------------------------------------------------------------------

document.addEventListener('click', onClick);
$('box-list').addEventListener('change', onSwitch);
$('add-box').addEventListener('submit', onAddBox);
$('settings-form').addEventListener('submit', onSaveSettings);
$('settings-form').addEventListener('input', () => {
  settingsEdited = true;
});
document.addEventListener('focusin', (event) => {
  lastFocus = describeFocus(event.target);
});
// The first read goes out before anything else: the first render waits on it.
refresh();
follow(() => scheduleRefresh(), (state) => {
  streamState = state;
  if (state === 'live') {
    if (streamWasLive) accessWanted = true;
    streamWasLive = true;
  }
  showLink();
});
