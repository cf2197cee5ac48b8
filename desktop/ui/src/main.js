import './style.css';
import { invoke, isNative, listen } from './native.js';

const MAX_LOG_LINES = 500;

function appendLog(text) {
  const log = document.getElementById('log');
  const item = document.createElement('li');
  item.textContent = text;
  log.append(item);
  while (log.childElementCount > MAX_LOG_LINES) log.firstElementChild.remove();
}

function showStatus(status) {
  const el = document.getElementById('signaling-status');
  el.textContent = status;
  el.dataset.status = status;
}

async function showBuildInfo() {
  const info = await invoke('get_build_info');
  document.getElementById('version').textContent = `v${info.version} (${info.git_commit})`;
  document.title = `Zavro v${info.version}`;
}

// The device ID is made once and kept: it is this host's signaling identity.
function ownDeviceId() {
  let id = localStorage.getItem('Zavro_my_id');
  if (id === null) {
    const part = () => String(100 + Math.floor(Math.random() * 900));
    id = part() + part() + part();
    localStorage.setItem('Zavro_my_id', id);
  }
  document.getElementById('val-my-id').textContent = `${id.slice(0, 3)}-${id.slice(3, 6)}-${id.slice(6)}`;
  return id;
}

async function setUpAutostart() {
  const box = document.getElementById('autostart');
  const autostart = await import('./autostart.js');
  box.checked = await autostart.isEnabled();
  box.disabled = false;
  box.addEventListener('change', async () => {
    box.disabled = true;
    try {
      await (box.checked ? autostart.enable() : autostart.disable());
    } catch (err) {
      appendLog(String(err));
      box.checked = !box.checked;
    } finally {
      box.disabled = false;
    }
  });
}

async function start() {
  if (!isNative) {
    showStatus('browser');
    return;
  }
  await Promise.all([
    listen('native-signaling-status', (e) => showStatus(e.payload)),
    listen('native-signaling-log', (e) => appendLog(e.payload)),
    listen('native-signaling-message', (e) => appendLog(e.payload)),
  ]);
  document.documentElement.dataset.ready = 'true';
  const myId = ownDeviceId();
  if (myId) {
    invoke('start_native_signaling', { myId, pin: '' }).catch((err) => appendLog(String(err)));
  }
  await Promise.allSettled([showBuildInfo(), setUpAutostart()]).then((results) => {
    for (const r of results) if (r.status === 'rejected') appendLog(String(r.reason));
  });
}

start();
