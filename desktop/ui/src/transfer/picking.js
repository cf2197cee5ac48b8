// Opening the file picker: which elements open it, which files a phone's picker offers, and the
// window flag `__fileTransferPickerActive` that tells the call not to react to the focus changes
// a picker causes. DOM-light: the document and window are passed in.

// iPhone, iPad, iPod and touch Macs offer their document picker only for these types.
export const APPLE_TOUCH_TYPES = [
  '.pdf', '.txt', '.csv', '.json', '.zip', '.rar', '.7z', '.doc', '.docx', '.xls', '.xlsx', '.ppt', '.pptx',
  'application/octet-stream', 'application/pdf', 'text/*',
].join(',');

export const isAppleTouch = (ua = '', touchPoints = 0) => /iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && touchPoints > 2);
export const isPhoneOrTablet = (ua = '', touchPoints = 0) => isAppleTouch(ua, touchPoints) || /Android/.test(ua);

// The browser file input's settings for this device.
export function inputSettings(ua, touchPoints) {
  const phone = isPhoneOrTablet(ua, touchPoints);
  return { multiple: !phone, accept: isAppleTouch(ua, touchPoints) ? APPLE_TOUCH_TYPES : '' };
}

// The pick buttons and the drop zone each open one picker: a click or key on a button inside the
// zone is the button's, not the zone's.
export function bindPickTriggers(doc, pick) {
  for (const id of ['btn-pick-transfer-files', 'btn-file-transfer-direct']) {
    doc.getElementById(id)?.addEventListener('click', () => pick());
  }
  const zone = doc.getElementById('file-drop-zone');
  zone?.addEventListener('click', (e) => {
    if (e.target?.closest?.('button, input, a')) return;
    pick();
  });
  zone?.addEventListener('keydown', (e) => {
    if (e.target !== zone || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    pick();
  });
}

// Clears the picker flag `delayMs` after the page is shown again or regains focus (a picker that
// was dismissed reports nothing in some engines): 1.2 s, or 5 s after a phone's focus.
export function watchPickerFlag(win, doc, { phone, setTimer = setTimeout }) {
  const clearLater = (ms) => {
    if (win.__fileTransferPickerActive) setTimer(() => { win.__fileTransferPickerActive = false; }, ms);
  };
  win.addEventListener('focus', () => clearLater(phone ? 5000 : 1200));
  win.addEventListener('pageshow', () => clearLater(1200));
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState === 'visible') clearLater(1200);
  });
}
