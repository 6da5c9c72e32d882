// Builds the console's lists from the service's records. Texts from boxes go in as text, never as markup.

// An element with attributes (null and false leave one out) and children (texts or elements).
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    element.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

// "01" as the driver writes a port is port 1 to a person.
export function portNumber(port) {
  return /^[0-9]+$/.test(text(port)) ? String(parseInt(port, 10)) : text(port);
}

export function deviceKey(box, busid) {
  return box + '\n' + busid;
}

export function findPort(ports, box, busid) {
  return ports.find((port) => port.host === box && port.busid === busid) || null;
}

// Vendor and product from usb.ids; the product text the device reports where usb.ids has none.
export function deviceTitle(device) {
  const known = (name) => name !== '' && name !== 'Unknown';
  const vendor = text(device.vendor);
  let product = text(device.product);
  if (!known(product)) product = text(device.IProduct);
  const title = [known(vendor) ? vendor : '', product].filter(Boolean).join(' ');
  return title || 'Unnamed device';
}

// What the state column says, and the kind the row is styled and tested by. A box marks a device
// that another computer holds with status 2, naming that computer in clientHost when it can.
export function deviceState(device, port) {
  if (port) return {kind: 'here', text: 'attached here, port ' + portNumber(port.port)};
  const client = text(device.clientHost);
  if (client) return {kind: 'elsewhere', text: 'in use by ' + client};
  if (device.status === 2) return {kind: 'elsewhere', text: 'in use by another computer'};
  return {kind: 'free', text: 'free'};
}

function switchControl(flag, label, checked, disabled) {
  return h('label', {class: 'switch'},
      h('input', {type: 'checkbox', role: 'switch', 'data-flag': flag, checked, disabled}), label);
}

// The note under a row or a form: a running action with its elapsed time, a refusal, a result.
export function noteNodes(note) {
  if (!note) return [];
  if (note.kind !== 'running') return [note.text];
  return [note.text + ' ', h('span', {class: 'elapsed', 'data-started': note.started, 'aria-hidden': 'true'},
      elapsedText(note.started))];
}

export function elapsedText(started) {
  return ((performance.now() - started) / 1000).toFixed(1) + ' s';
}

// locked: this caller may not change anything, so every control that would is disabled.
function deviceRow(box, device, ports, note, locked) {
  const busid = text(device.busid);
  const port = findPort(ports, box, busid);
  const state = deviceState(device, port);
  const disabled = note && note.kind === 'running' || locked;
  const flags = note && note.flags ||
    {autoConnect: device.autoConnect === true, autoDisconnect: device.autoDisconnect === true};
  const speed = text(device.speed);
  return h('li', {'class': 'device', 'data-box': box, 'data-busid': busid, 'data-state': state.kind},
      h('div', {class: 'device-what'},
          h('p', {class: 'device-name'}, deviceTitle(device)),
          h('p', {class: 'device-meta'},
              'bus ', busid, ' · ', h('span', {class: 'ids'}, text(device.vid) + ':' + text(device.pid)),
              speed ? ' · ' + speed : '')),
      h('p', {class: 'device-state'}, state.text),
      h('div', {class: 'switches'},
          switchControl('autoConnect', 'Auto-connect', flags.autoConnect, disabled),
          switchControl('autoDisconnect', 'Auto-disconnect', flags.autoDisconnect, disabled)),
      h('div', {class: 'actions'},
          h('button', {type: 'button', 'data-action': 'attach', hidden: state.kind === 'here', disabled},
              'Attach'),
          h('button', {type: 'button', 'data-action': 'detach', hidden: state.kind !== 'here', disabled},
              'Detach'),
          h('button', {type: 'button', 'class': 'secondary', 'data-action': 'release',
            hidden: state.kind !== 'elsewhere', disabled}, 'Release')),
      h('p', {'class': 'progress', 'role': 'status', 'data-kind': note ? note.kind : null}, noteNodes(note)));
}

function boxSection(address, box, ports, notes, locked) {
  const devices = Array.isArray(box.usbList) ? box.usbList : [];
  const name = text(box.hostname);
  const details = [
    name ? address : '',
    box.manual ? 'added by address' : 'found on the network',
    text(box.sn) ? 'serial ' + box.sn : '',
    typeof box.software === 'string' && box.software ? 'software ' + box.software : '',
  ].filter(Boolean).join(' · ');
  const boxNote = notes.get(deviceKey(address, ''));
  return h('article', {'class': 'box', 'data-box': address, 'aria-label': 'Box ' + (name || address)},
      h('div', {class: 'box-head'},
          h('h3', {}, name || address),
          h('span', {'class': 'badge', 'data-online': box.online === true ? 'true' : 'false'},
              box.online === true ? 'online' : 'offline'),
          box.manual ? h('button', {'type': 'button', 'class': 'secondary', 'data-action': 'remove-box',
            'disabled': boxNote && boxNote.kind === 'running' || locked},
          'Remove', h('span', {class: 'visually-hidden'}, ' box ' + address)) : null,
          h('p', {class: 'box-meta'}, details),
          h('p', {'class': 'progress', 'role': 'status', 'data-kind': boxNote ? boxNote.kind : null},
              noteNodes(boxNote))),
      devices.length === 0 ?
        h('p', {class: 'empty'}, box.online === true ? 'This box exports no device.' : 'The box does not answer.') :
        h('ul', {'class': 'devices', 'aria-label': 'Devices of ' + (name || address)},
            devices.map((device) => deviceRow(address, device, ports, notes.get(deviceKey(address, text(device.busid))),
                locked))));
}

export function renderBoxes(container, boxes, ports, notes, locked) {
  container.replaceChildren(...Object.entries(boxes)
      .filter(([, box]) => box && typeof box === 'object')
      .map(([address, box]) => boxSection(address, box, ports, notes, locked)));
  return container.childElementCount;
}

export function renderPorts(list, ports, notes, locked) {
  list.replaceChildren(...ports.map((port) => {
    const note = notes.get(deviceKey(text(port.host), text(port.busid)));
    return h('li', {'data-port': text(port.port), 'data-port-box': text(port.host), 'data-port-busid': text(port.busid)},
        h('p', {class: 'port-text'},
            h('span', {class: 'port-number'}, 'Port ' + portNumber(port.port)), ' · ',
            text(port.host), ' bus ', text(port.busid), ' · ',
            h('span', {class: 'ids'}, text(port.vid) + ':' + text(port.pid)),
            text(port.product) ? ' · ' + port.product : ''),
        h('button', {'type': 'button', 'data-action': 'detach', 'disabled': note && note.kind === 'running' || locked},
            'Detach'));
  }));
  return ports.length;
}

export function renderWanted(list, wanted) {
  list.replaceChildren(...wanted.map((entry) => {
    const waiting = entry.state === 'waiting';
    const next = typeof entry.nextAttemptInMs === 'number' ?
      'next attempt in ' + Math.ceil(entry.nextAttemptInMs / 1000) + ' s' : '';
    const tried = entry.attempts > 0 ? entry.attempts + (entry.attempts === 1 ? ' attempt' : ' attempts') : '';
    return h('li', {'data-key': text(entry.key)},
        h('p', {class: 'wanted-text'},
            h('span', {class: 'ids'}, text(entry.key)), ' · ',
            h('span', {'class': 'wanted-state', 'data-state': text(entry.state)}, waiting ? 'waiting' : 'attached'),
            [tried, next, text(entry.lastError)].filter(Boolean).map((part) => ' · ' + part)));
  }));
  return wanted.length;
}

// The line that tells a caller who may not change why, and how to get the right; '' for one who may.
export function accessText(access) {
  if (access.mayChange) return '';
  const ask = access.group ?
    'ask an administrator to add you to the group ' + access.group :
    'ask an administrator for the right';
  if (!access.user) {
    return 'The service cannot tell who you are, so you can look but not change.' + (access.group ?
      ' Only administrators and members of the group ' + access.group + ' may change devices or settings.' : '');
  }
  return 'You are ' + access.user + '. You can look but not change: ' + ask + '.';
}
