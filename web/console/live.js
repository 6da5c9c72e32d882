// Follows the service's event stream (GET /api/events) and reports each event and the stream's state.

// The notices the service sends; the page re-reads what it shows on any of them, whatever they carry.
const TOPICS = [
  'TOPIC_PROGRAM_READY', 'TOPIC_USB_DEVICE_CHANGE', 'TOPIC_DEVICE_CHANGE',
  'TOPIC_PORTS_CHANGED', 'TOPIC_CONFIG_CHANGED', 'TOPIC_RECONNECT_CHANGE',
];
// The browser reconnects by itself after a stream that ended; a stream it gave up on (a service
// that answered with something else, such as one without event streams) is tried again here, less
// and less often.
const RETRY_FIRST_MS = 2000;
const RETRY_LAST_MS = 60000;

// onEvent() on each event and on every (re)opening, when events may have been missed;
// onState('live' | 'reconnecting' | 'off') when the stream's state changes.
export function follow(onEvent, onState) {
  let retryMs = RETRY_FIRST_MS;
  let source = null;
  let retry = null;
  const open = () => {
    retry = null;
    source = new EventSource('/api/events');
    source.addEventListener('open', () => {
      retryMs = RETRY_FIRST_MS;
      onState('live');
      onEvent();
    });
    for (const topic of [...TOPICS, 'message']) source.addEventListener(topic, () => onEvent());
    source.addEventListener('error', (event) => {
      if (event.target !== source) return;
      if (source.readyState !== EventSource.CLOSED) {
        onState('reconnecting');
        return;
      }
      source.close();
      onState('off');
      retry = setTimeout(open, retryMs);
      retryMs = Math.min(retryMs * 2, RETRY_LAST_MS);
    });
  };
  // A page the browser keeps in its back-forward cache would hold its stream open, and with it one
  // of the few connections a browser opens to one host: pages opened later would wait for it.
  window.addEventListener('pagehide', () => {
    clearTimeout(retry);
    retry = null;
    if (source) source.close();
    source = null;
  });
  window.addEventListener('pageshow', (event) => {
    if (event.persisted && source === null) open();
  });
  open();
}
