// The connect form: device ID and password, checked, then handed to the call.
import { log } from '../log_panel.js';
import { t } from '../i18n.js';
import { checkPassword, refusalKey } from '../password_rule.js';

const $ = (id) => document.getElementById(id);

// Dashes are removed from the ID (it is shown as XXX-XXX-XXX); the password follows the same rule
// as where it was set (the host panel, `zvr_desktop --set-password`), so a password the form
// sends is one a host can hold.
export function readConnectForm(idText, pinText) {
  const id = String(idText ?? '').trim().replace(/-/g, '');
  if (id.length !== 9) return { error: 'err_invalid_remote_id' };
  if (!String(pinText ?? '').trim()) return { error: 'err_invalid_pin' };
  const { password, refused } = checkPassword(pinText);
  if (refused) return { error: refusalKey(refused) };
  return { id, pin: password };
}

// The connect button's label names its key, so that a language switch re-renders the state it shows.
export function setConnectLabel(key, text = t(key)) {
  const l = $('txt-btn-connect');
  if (!l) return;
  l.dataset.i18n = key;
  l.textContent = text;
}

export function createConnectForm(call) {
  let noticeTimer = null;
  let failure = null; // { key, causeKey } while a failed call's message shows: texts follow the language
  const label = () => $('txt-btn-connect');
  const button = () => $('btn-connect');

  function drawFailure() {
    const box = $('connect-failure');
    if (!box) return;
    box.hidden = !failure;
    if (!failure) return;
    $('txt-connect-failure').textContent = t(failure.key);
    $('txt-connect-failure-cause').textContent = failure.causeKey ? t(failure.causeKey) : '';
  }

  // A call that failed after the form was left: the message stays until the next attempt or a dismissal.
  function showFailure(key, causeKey) {
    failure = { key, causeKey };
    drawFailure();
  }

  function clearFailure() {
    failure = null;
    drawFailure();
  }

  function connect() {
    const form = readConnectForm($('remote-id-input').value, $('access-pin-input').value);
    if (form.error) {
      window.alert(t(form.error));
      return;
    }
    clearFailure();
    button().disabled = true;
    setConnectLabel('conn_connecting');
    log(`${t('log_frontend_webrtc_init')} ${form.id}`);
    call.startCall(form.id, form.pin);
  }

  function togglePin() {
    const input = $('access-pin-input');
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    $('btn-toggle-pin').textContent = t(show ? 'btn_hide' : 'btn_show');
  }

  // The server's "Target offline" and the host's rejections, shown on the button for 3 s.
  function notice(key, ...args) {
    const b = button();
    const l = label();
    if (!b || !l) return;
    clearTimeout(noticeTimer);
    // A text with figures in it is not redrawn by a language switch (it would lose them); it
    // only shows for 3 s.
    if (args.length) {
      delete l.dataset.i18n;
      l.textContent = t(key, ...args);
    } else {
      setConnectLabel(key);
    }
    b.style.background = '#e74c3c';
    b.disabled = false;
    noticeTimer = setTimeout(() => {
      b.style.background = '';
      setConnectLabel('btn_connect');
    }, 3000);
  }

  function bind() {
    button()?.addEventListener('click', connect);
    $('btn-connect-failure-close')?.addEventListener('click', clearFailure);
    $('btn-toggle-pin')?.addEventListener('click', togglePin);
    const pin = $('access-pin-input');
    pin?.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') connect();
    });
  }

  return { bind, connect, notice, showFailure, clearFailure, refreshTexts: drawFailure };
}
