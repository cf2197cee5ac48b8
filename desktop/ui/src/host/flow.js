// The host's answer to a controller's offer, through the native session: password check (with the
// guess limiter), lock probe and login_required, native answer, candidates both ways.
export const REJECT_PASSWORD = 'Connection rejected: Invalid Password';
export const REJECT_BROWSER = 'Connection rejected: Browser client cannot host';
const MAX_QUEUED_CANDIDATES = 256;

const errorText = (err) => (err instanceof Error ? err.message : String(err));
const usableCandidate = (text) => typeof text === 'string' && text !== '' && text !== 'null';

// deps: { isDesktop, invoke, send, role, limiter, turnServers(), log: {info, warn, error}, alert, t, now() }
export function createHostFlow(deps) {
  const { invoke, send, role, limiter, log, t } = deps;
  const now = deps.now ?? Date.now;

  async function reject(target, message, failureLog) {
    try {
      await send({ type: 'error', target, message });
    } catch (err) {
      log.warn(failureLog, err);
    }
  }

  async function passwordMatches(source, pin) {
    if (typeof pin !== 'string' || pin === '') return false;
    if (limiter.isBlocked(source, now())) {
      log.warn(`[WebRTC] Too many wrong passwords from ${source}; offer refused without checking.`);
      return false;
    }
    let ok = false;
    try {
      ok = (await invoke('verify_static_password', { password: pin })) === true;
    } catch (err) {
      log.warn('驗證無人值守密碼時發生錯誤:', err);
    }
    if (ok) limiter.recordSuccess(source);
    else limiter.recordFailure(source, now());
    return ok;
  }

  async function announceLock(source) {
    try {
      const probe = await invoke('check_host_screen_locked');
      if (probe?.locked !== true) return;
      const platform = typeof probe.platform === 'string' && probe.platform ? probe.platform : 'desktop';
      await invoke('wake_display').catch(() => {});
      const reason = platform === 'macos' ? 'macos_locked_password_supported' : 'windows_locked_password_supported';
      await send({ type: 'login_required', target: source, reason, platform });
      log.info(`[WebRTC] Host is locked (${platform}); display wake requested and login_required sent, proceeding with WebRTC streaming.`);
    } catch (err) {
      log.warn('[WebRTC] Unable to check host lock state; continuing with normal session setup:', err);
    }
  }

  async function passToNative(text, failureLog) {
    try {
      await invoke('add_ice_candidate_to_native', { candidateStr: text });
    } catch (err) {
      log.warn(failureLog, err);
    }
  }

  return {
    async handleOffer({ source, sdp, pin, sessionId }) {
      if (!deps.isDesktop) {
        log.warn('[WebRTC] Browser client cannot act as host; rejecting incoming offer.');
        await reject(source, REJECT_BROWSER, '[Signaling] 發送拒絕連線訊息失敗:');
        return 'rejected';
      }
      // Until its password is verified an offer does not touch the running session: its candidates
      // wait in a queue of their own and local candidates keep going to the current controller.
      const attempt = { peerId: source, sessionId: typeof sessionId === 'string' ? sessionId : '', queue: [] };
      role.pending = attempt;

      if (!(await passwordMatches(source, pin))) {
        if (role.pending === attempt) role.pending = null;
        log.warn(t('log_webrtc_pwd_mismatch'));
        await reject(source, REJECT_PASSWORD, '[Signaling] 發送密碼錯誤拒絕訊息失敗:');
        return 'rejected';
      }
      if (role.pending !== attempt) {
        log.warn(`[WebRTC] A newer offer arrived while checking the one from ${source}; it is dropped.`);
        return 'superseded';
      }
      role.pending = null;
      role.peerId = attempt.peerId;
      role.sessionId = attempt.sessionId;
      role.queue = attempt.queue;
      role.answerSent = false;
      role.verifiedPeer = source;

      await announceLock(source);
      try {
        log.info('[WebRTC] 交由 Native 處理遠端 Offer...');
        const answer = await invoke('handle_remote_offer_as_host', {
          offerSdp: sdp,
          turnServers: deps.turnServers(),
          remoteId: source,
        });
        try {
          await send({ type: 'answer', target: source, sdp: answer, sessionId: typeof sessionId === 'string' ? sessionId : undefined });
        } catch (err) {
          log.warn('[Signaling] 發送 Answer 失敗:', err);
        }
        log.info(`[WebRTC] Native Answer 已回傳給 ${source}`);
        if (role.peerId !== source) return 'answered';
        role.answerSent = true;
        for (const text of role.queue.splice(0)) {
          if (usableCandidate(text)) await passToNative(text, '[WebRTC] 從佇列傳遞 ICE Candidate 給 Native 失敗:');
        }
        return 'answered';
      } catch (err) {
        log.error('[WebRTC] handle_remote_offer_as_host 發生嚴重錯誤:', err);
        deps.alert(t('alert_handle_remote_offer_failed') + errorText(err));
        return 'failed';
      }
    },

    // A controller candidate for the native session (routed here by source): queued while its
    // offer is checked or answered, passed on once the answer has been sent.
    async handleIce(source, text) {
      if (!usableCandidate(text)) return;
      const queue = role.pending && source === role.pending.peerId ? role.pending.queue : source === role.peerId && !role.answerSent ? role.queue : null;
      if (queue) {
        if (queue.length < MAX_QUEUED_CANDIDATES) queue.push(text);
        return;
      }
      if (source !== role.peerId) return;
      await passToNative(text, '[WebRTC] 無法將 ICE Candidate 傳遞給 Native:');
    },

    // A local candidate the native session could not route itself.
    async forwardNativeCandidate(payload) {
      log.info('[WebRTC] 攔截到 Native 產生的 ICE Candidate, 準備透過信令通道轉發');
      if (!role.peerId) return;
      try {
        await send({ type: 'ice', target: role.peerId, candidate: JSON.stringify(payload) });
      } catch (err) {
        log.warn('[Signaling] 轉發 Native ICE Candidate 失敗:', err);
      }
    },

    // The native session ended: its controller is no longer a verified one.
    sessionState(state) {
      if (state === 'closed' || state === 'failed') role.verifiedPeer = '';
    },
  };
}
