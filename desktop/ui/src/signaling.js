// Sends one signaling message (an object) through whichever path is open.
export async function sendSignal(message) {
  throw new Error(`signaling is not available: ${message.type}`);
}
