// The page plays two roles at once in the desktop window: host (answering offers through the
// native session) and controller (its own peer connection to another host). Each keeps its own
// peer ID, session ID and candidate queue. The signaling dispatcher and the host-login modal reach
// the controller only through the hooks registered here, so neither imports the other.
const noop = () => {};

export const controllerHooks = {
  // True when an incoming signaling message belongs to the controller's current call.
  owns: () => false,
  // Handles a message that owns() claimed (answer, ice, error, login_required, login_result...).
  handle: noop,
  // Whether the controller has a peer connection, and its connection state ('' without one).
  connectionState: () => '',
  startCall: noop,
  endSessionView: noop,
};

export function registerController(hooks) {
  Object.assign(controllerHooks, hooks);
}
