// Handlers of the "input-control" and "input-unreliable" channels. Packets that arrive on them are
// handed to the native side only when this page is the answering side of an offline pairing; a
// host this page controls never gets to inject input here.
import { invoke, isNative } from '../native.js';
import { log } from '../log_panel.js';

const forwardRaw = (call, bytes) => invoke('handle_remote_input', { data: Array.from(bytes) });

// acceptRemoteInput(call, channel): whether this channel's packets go to the native input;
// forwardRemoteInput(call, bytes) → Promise: how they get there.
export function installInputChannel(channel, label, call, { acceptRemoteInput = () => false, forwardRemoteInput = forwardRaw } = {}) {
  const slot = label === 'input-control' ? 'inputControl' : 'inputUnreliable';
  call.slots[slot] = channel;
  channel.binaryType = 'arraybuffer';
  channel.onopen = () => {
    call.slots[slot] = channel;
    if (slot === 'inputControl') call.backlogSince = 0;
    log(`[DataChannel] ${label} 已開啟`);
  };
  channel.onclose = () => {
    if (call.slots[slot] === channel) call.slots[slot] = null;
    if (slot === 'inputControl') call.backlogSince = 0;
    log(`[DataChannel] ${label} 已關閉`);
  };
  channel.onerror = (e) => log(`[DataChannel] ${label} 發生錯誤: ${e && e.error ? e.error.message : e}`, 'error');
  let refusedLogged = false;
  channel.onmessage = async (e) => {
    // A channel that left its slot belongs to a replaced connection: it drives nothing.
    if (!isNative || call.slots[slot] !== channel || !acceptRemoteInput(call, channel)) {
      if (!refusedLogged) log(`[Input] ${label}: input from the remote side is not applied here`, 'warn');
      refusedLogged = true;
      return;
    }
    try {
      const bytes = e.data instanceof ArrayBuffer ? new Uint8Array(e.data) : new Uint8Array(await e.data.arrayBuffer());
      await forwardRemoteInput(call, bytes);
    } catch (err) {
      const tag = slot === 'inputControl' ? '[Control]' : '[Control-Unreliable]';
      log(`${tag} 執行遠端輸入失敗: ${err && err.message ? err.message : err}`, 'error');
    }
  };
}
