// The controller: address book, connect form, call, session view, remote media and statistics.
export function setupController() {}

// The file-transfer channel of the current call, or null.
export function getFileChannel() {
  return null;
}
