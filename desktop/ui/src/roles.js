// The page plays two roles at once in the desktop window: host (answering offers through the
// native session) and controller (its own peer connection to another host). Each keeps its own
// peer ID, session ID and candidate queue. The signaling dispatcher and the host-login modal reach
// the controller only through the hooks registered here, so neither imports the other.
const noop = () => {};

export const controllerHooks = {
  // True when an incoming signaling message belongs to the controller's current call: answer,
  // ice, error (the relay's "Target offline" carries no source: claim it while a call is being
  // set up), login_required... whose source/sessionId match the controller's own call.
  owns: () => false,
  // Handles a message that owns() claimed (answer, ice, error, login_required...). For
  // login_required the host-login modal is opened by the dispatcher after this call.
  handle: noop,
  // The controller's peer-connection state ('' without a peer connection).
  connectionState: () => '',
  startCall: noop,
  endSessionView: noop,
  // Optional: the controller's current session ID and the password of its current call, used by
  // the host-login modal (the password the modal's user typed is used when none is given).
  sessionId: () => null,
  callPin: () => '',
};

export function registerController(hooks) {
  Object.assign(controllerHooks, hooks);
}

// The host role: the controller of the running session (set only once its password is verified)
// and the offer being checked.
export const hostRole = {
  peerId: '', // the controller of the current offer
  sessionId: '', // that offer's sessionId, '' when none
  queue: [], // controller candidates that arrived before the answer was sent
  answerSent: false,
  verifiedPeer: '', // the controller whose password was verified for the current session
  checking: new Map(), // controller ID -> { peerId, sessionId, queue } of its offer being checked
};

// The page's own device ID (the `source` of its messages and its signaling login).
export const identity = { myId: '' };

// Nine digits, three groups of 100..999 from the platform's random source.
export function makeDeviceId(random = (n) => crypto.getRandomValues(new Uint32Array(n))) {
  return Array.from(random(3), (v) => String(100 + (v % 900))).join('');
}

export const DEVICE_ID_STORAGE = 'Zavro_my_id';
const DEVICE_ID_FORM = /^[0-9]{9}$/;

// The page's device ID at start-up: local storage's, or a new one. In desktop mode `keep(id)` asks
// the program to keep the ID on disk and answers the ID it keeps: the program's copy wins, since it
// is written before the first login, while local storage reaches the disk only seconds later (a
// program ended before that would otherwise come back under a new ID). `canKeepKey`: false when
// the page cannot keep its device key either; its key is then one of this page load, and so is the
// ID it logs in under.
export async function loadDeviceId({ storage, keep = null, canKeepKey = true, make = makeDeviceId, log = console }) {
  let id = null;
  try {
    id = storage.getItem(DEVICE_ID_STORAGE);
  } catch {
    id = null;
  }
  if (id === null || !canKeepKey) id = make();
  if (keep && DEVICE_ID_FORM.test(id)) {
    try {
      const kept = await keep(id);
      if (typeof kept === 'string' && DEVICE_ID_FORM.test(kept)) id = kept;
    } catch (err) {
      log.error('[Identity] the device ID could not be kept on disk:', err);
    }
  }
  try {
    storage.setItem(DEVICE_ID_STORAGE, id);
  } catch {
    // Without storage the ID is this page load's.
  }
  return id;
}

// Shown as XXX-XXX-XXX; a stored ID of another length is sliced the same way.
export const showId = (id) => `${id.slice(0, 3)}-${id.slice(3, 6)}-${id.slice(6)}`;
