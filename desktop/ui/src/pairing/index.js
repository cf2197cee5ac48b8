// Offline pairing by exchanged SDP codes, and the controller's clipboard sync.
export function setupOfflinePairing() {}
