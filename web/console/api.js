// Calls to the service's own API from the console, each answered with the service's envelope.

// An attach may wait on a slow box; a page that waits longer than this has lost the service.
const TIME_LIMIT_MS = 120000;

// The service did not answer at all (it is stopped or restarting), as opposed to refusing.
export class ServiceUnreachable extends Error {}

// The envelope {code, data, msg} of an answer. A refusal of the caller check is an envelope too;
// an answer that is not JSON (an unknown route's "404 page not found") becomes one with its text.
async function call(path, init = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIME_LIMIT_MS);
  let response;
  let text;
  try {
    response = await fetch(path, {cache: 'no-store', ...init, signal: controller.signal});
    text = await response.text();
  } catch (error) {
    throw new ServiceUnreachable(String(error && error.message || error));
  } finally {
    clearTimeout(timer);
  }
  const type = response.headers.get('Content-Type') || '';
  if (type.startsWith('application/json')) {
    try {
      const envelope = JSON.parse(text);
      if (envelope && typeof envelope === 'object') return envelope;
    } catch (error) {
      // Falls through to the plain-text form below.
    }
  }
  return {code: response.status, msg: text.trim() || response.statusText || 'HTTP ' + response.status};
}

function postJson(path, body) {
  return call(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
}

function deviceQuery(box, busid) {
  return new URLSearchParams({ip: box, busid});
}

export function succeeded(envelope) {
  return envelope.code === 200;
}

// Everything the page shows, read side by side. wanted is null when the service runs without
// -reconnect (or cannot say), which hides that part of the page. The first read takes the answers
// the page preloaded as it loaded (index.html); the service's answers carry nothing that lets the
// browser keep them, so this never shows an old state.
export async function readAll(first = false) {
  const init = first ? {cache: 'default'} : {};
  const [boxes, ports, config, wanted] = await Promise.all([
    call('/api/box_list', init), call('/api/port', init), call('/api/config', init), call('/api/reconnect', init),
  ]);
  return {
    boxes: succeeded(boxes) && boxes.data && typeof boxes.data === 'object' ? boxes.data : {},
    boxesError: succeeded(boxes) ? '' : boxes.msg,
    ports: succeeded(ports) && Array.isArray(ports.data) ? ports.data : [],
    portsError: succeeded(ports) ? '' : ports.msg,
    config: succeeded(config) ? config.data : null,
    wanted: succeeded(wanted) ? (Array.isArray(wanted.data) ? wanted.data : []) : null,
  };
}

// Whether this caller may change anything, and who the service takes it for. A service that
// cannot answer (one from before callers were told apart answers 404) lets everyone change, as it
// always did; a refusal still shows its own text.
export async function readAccess(first = false) {
  const envelope = await call('/api/whoami', first ? {cache: 'default'} : {});
  const who = succeeded(envelope) && envelope.data && typeof envelope.data === 'object' ? envelope.data : {};
  return {
    mayChange: who.mayChange !== false,
    user: typeof who.user === 'string' && who.user ? who.user : null,
    group: typeof who.group === 'string' && who.group ? who.group : null,
  };
}

// A change the service refused because of who asked, not because of what was asked.
export function forbidden(envelope) {
  return envelope.code === 403 && typeof envelope.msg === 'string' && envelope.msg.startsWith('forbidden: ');
}

export function attach(box, busid) {
  return call('/api/attach?' + deviceQuery(box, busid));
}

export function detach(box, busid, port) {
  const query = deviceQuery(box, busid);
  query.set('port', port);
  return call('/api/detach?' + query);
}

export function release(box, busid) {
  return call('/api/force_detach?' + deviceQuery(box, busid));
}

export function setDeviceAuto(box, busid, autoConnect, autoDisconnect) {
  return postJson('/api/set_device_auto', {remoteIp: box, busid, autoConnect, autoDisconnect});
}

export function addBox(address) {
  return postJson('/api/add_ip', {remoteIp: address});
}

export function removeBox(address) {
  return postJson('/api/del_ip', {remoteIp: address});
}

export function saveSettings(changes) {
  return postJson('/api/config', changes);
}
