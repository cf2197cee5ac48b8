// The desktop window's two native transfer events. The bridge hands every listener one envelope
// {event, id, payload}; the records are built from its payload. Pure: listen, display and the
// current record are injected.
import { sanitizeFileName } from './frame.js';
import { isActive } from './view.js';

const payloadOf = (envelope) => (envelope && typeof envelope.payload === 'object' && envelope.payload) || {};
const count = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : 0);

// file-transfer-send-progress {id, name, transferred, total}: the native send being shown.
export function sendProgressRecord(envelope, current) {
  const p = payloadOf(envelope);
  const shown = isActive(current) && current.direction === 'send' ? current : null;
  const name = typeof p.name === 'string' ? p.name : shown?.name ?? '';
  return {
    id: shown ? shown.id : typeof p.id === 'string' && p.id ? p.id : `native-send-${name}`,
    name, direction: 'send', transferred: count(p.transferred), total: count(p.total),
    status: 'transferring', detail: 'file_transfer_native_streaming',
  };
}

// file-transfer-received {name, path, size}: a file this host received and saved.
export function receivedRecord(envelope, now) {
  const p = payloadOf(envelope);
  const size = count(p.size);
  const path = typeof p.path === 'string' ? p.path : '';
  return {
    id: `native-receive-${now}`, name: typeof p.name === 'string' && p.name ? p.name : sanitizeFileName(path),
    direction: 'receive', transferred: size, total: size, status: 'complete', detail: { key: 'file_transfer_saved_to', args: [path] },
  };
}

// Installs both listeners once; a failed receive listener may be installed again later.
// sending(): whether the program is sending a file for this page; a progress event that arrives
// after that send ended (a cancel overtakes the events already on their way) is dropped.
export function installNativeListeners({ listen, display, current, now, log, sending = () => true }) {
  const installed = [];
  installed.push(
    listen('file-transfer-send-progress', (e) => { if (sending()) display(sendProgressRecord(e, current())); })
      .catch((err) => log(`[file-transfer] Native send progress listener failed: ${err?.message ?? err}`, 'warn')),
  );
  installed.push(
    listen('file-transfer-received', (e) => display(receivedRecord(e, now())))
      .catch((err) => log(`[file-transfer] Native receive listener failed: ${err?.message ?? err}`, 'warn')),
  );
  return Promise.all(installed);
}
