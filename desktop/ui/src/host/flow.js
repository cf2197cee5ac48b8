// The host's answer to a controller's offer, through the native session: password check (through
// the native password guard), lock probe and login_required, native answer, candidates both ways.
export const REJECT_PASSWORD = 'Connection rejected: Invalid Password';
export const REJECT_BROWSER = 'Connection rejected: Browser client cannot host';
// The host could not read its own stored password (a locked or unreachable secure storage).
export const REJECT_STORE_UNAVAILABLE = 'Connection rejected: Host secure storage unavailable';
// The guard would not check this source now (its lock-out, or the spent budget of unknown
// sources). Saying so leaks nothing about the password and spares a person retyping it.
export const rejectLimited = (seconds) => `Connection rejected: Too many attempts, try again in ${seconds} s`;
const MAX_QUEUED_CANDIDATES = 256;
// A candidate line is well under a kilobyte; a longer text is nobody's candidate and is dropped.
export const MAX_CANDIDATE_CHARS = 4096;
// Offers being checked at once, one per controller: only a bound on what the page holds. The
// native guard decides who waits (known controllers in a lane of their own, a few strangers in the
// other, the rest refused at once), so this is reached only by a flood; even then a known
// controller's offer is checked, and a stranger's is dropped without an answer.
export const MAX_CHECKING = 64;
// A page in a browser refuses every offer; it answers strangers at this pace at most, so that a
// flood never gets its own messages dropped by the relay.
const BROWSER_REFUSALS_BURST = 10;
const BROWSER_REFUSALS_PER_SECOND = 5;

const errorText = (err) => (err instanceof Error ? err.message : String(err));
const usableCandidate = (text) => typeof text === 'string' && text !== '' && text !== 'null';

// deps: { isDesktop, invoke, send, role, turnServers(), log: {info, warn, error}, alert, t, now() }
export function createHostFlow(deps) {
  const { invoke, send, role, log, t } = deps;
  const now = deps.now ?? (() => Date.now());
  let storeUnavailableLogged = false;
  let fullLogged = false;
  let browserRefusals = { tokens: BROWSER_REFUSALS_BURST, at: now() };

  async function reject(target, message, failureLog) {
    try {
      await send({ type: 'error', target, message });
    } catch (err) {
      log.warn(failureLog, err);
    }
  }

  function browserRefusalAllowed() {
    const at = now();
    const tokens = Math.min(BROWSER_REFUSALS_BURST, browserRefusals.tokens + (Math.max(0, at - browserRefusals.at) / 1000) * BROWSER_REFUSALS_PER_SECOND);
    browserRefusals = { tokens: tokens >= 1 ? tokens - 1 : tokens, at };
    return tokens >= 1;
  }

  // The native guard counts, limits and checks. { outcome, answer, blockedForMs }: outcome
  // "verified", "wrong", "refused" (not checked) or "unavailable" (the store could not be read; not
  // a guess); answer false when the refusal is to go unanswered (the guard's budget for answering
  // strangers is spent).
  async function checkPassword(source, sessionId, pin) {
    if (typeof pin !== 'string' || pin === '') return { outcome: 'wrong', answer: true };
    try {
      const result = await invoke('check_offer_password', { source, sessionId, password: pin });
      const verdict = typeof result === 'string' ? { outcome: result, answer: true } : result ?? {};
      const outcome = typeof verdict.outcome === 'string' ? verdict.outcome : 'wrong';
      const answer = verdict.answer !== false;
      if (answer && outcome === 'refused') log.warn(`[WebRTC] Too many wrong passwords from ${source}; offer refused without checking.`);
      if (outcome === 'unavailable' && !storeUnavailableLogged) {
        log.error('[WebRTC] The secure storage is locked or unreachable; offers are not checked until it can be read.');
      }
      storeUnavailableLogged = outcome === 'unavailable';
      return { outcome, answer, blockedForMs: verdict.blockedForMs };
    } catch (err) {
      log.warn('驗證無人值守密碼時發生錯誤:', err);
      return { outcome: 'wrong', answer: true };
    }
  }

  // Whole seconds until the guard would check `source` again, at least one: as the check said, or
  // asked of the guard.
  async function secondsBlocked(source, givenMs) {
    let ms = Number(givenMs);
    if (givenMs === undefined || givenMs === null) {
      try {
        const status = await invoke('password_guard_status', { source });
        ms = Number(status?.blockedForMs);
      } catch (err) {
        log.warn('[WebRTC] Unable to read the password guard:', err);
      }
    }
    return Number.isFinite(ms) && ms > 0 ? Math.ceil(ms / 1000) : 1;
  }

  // Whether the guard knows `source` as a controller that has logged in before.
  async function isKnown(source) {
    try {
      return (await invoke('password_guard_status', { source }))?.known === true;
    } catch {
      return false;
    }
  }

  async function announceLock(source) {
    try {
      const probe = await invoke('check_host_screen_locked');
      if (probe?.locked !== true) return;
      const platform = typeof probe.platform === 'string' && probe.platform ? probe.platform : 'desktop';
      await invoke('wake_display').catch(() => {});
      // The reason names the host's own system; a host of another kind keeps the older reason.
      const reason = platform === 'macos' || platform === 'linux' ? `${platform}_locked_password_supported` : 'windows_locked_password_supported';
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
        if (!browserRefusalAllowed()) return 'rejected';
        log.warn('[WebRTC] Browser client cannot act as host; rejecting incoming offer.');
        await reject(source, REJECT_BROWSER, '[Signaling] 發送拒絕連線訊息失敗:');
        return 'rejected';
      }
      // Until its password is verified an offer does not touch the running session: its candidates
      // wait in a queue of their own and local candidates keep going to the current controller.
      // A newer offer replaces only the same controller's own earlier one; other controllers' offers
      // are checked beside it, so no stranger's offer can drop an owner's.
      const attempt = { peerId: source, sessionId: typeof sessionId === 'string' ? sessionId : '', queue: [] };
      const checking = role.checking;
      if (!checking.has(source) && checking.size >= MAX_CHECKING && !(await isKnown(source))) {
        if (!fullLogged) log.warn(`[WebRTC] ${checking.size} offers are being checked; further offers from strangers are dropped unanswered.`);
        fullLogged = true;
        return 'rejected';
      }
      if (checking.size < MAX_CHECKING / 2) fullLogged = false;
      checking.set(source, attempt);

      const { outcome, answer, blockedForMs } = await checkPassword(source, attempt.sessionId, pin);
      const latest = checking.get(source) === attempt;
      if (latest) checking.delete(source);
      if (outcome !== 'verified') {
        if (!answer) return 'rejected';
        if (outcome === 'unavailable') {
          await reject(source, REJECT_STORE_UNAVAILABLE, '[Signaling] 發送密碼錯誤拒絕訊息失敗:');
        } else if (outcome === 'refused') {
          await reject(source, rejectLimited(await secondsBlocked(source, blockedForMs)), '[Signaling] 發送拒絕連線訊息失敗:');
        } else {
          log.warn(t('log_webrtc_pwd_mismatch'));
          await reject(source, REJECT_PASSWORD, '[Signaling] 發送密碼錯誤拒絕訊息失敗:');
        }
        return 'rejected';
      }
      if (!latest) {
        // Its controller called again meanwhile: the newer offer gets the answer.
        log.warn(`[WebRTC] A newer offer from ${source} arrived while its previous one was checked; the previous one is dropped.`);
        return 'superseded';
      }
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
      if (!usableCandidate(text) || text.length > MAX_CANDIDATE_CHARS) return;
      const checked = role.checking.get(source);
      const queue = checked ? checked.queue : source === role.peerId && !role.answerSent ? role.queue : null;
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

    // A native session ended. Only the end of the verified controller's own session forgets it
    // (not that of a session its new call replaced): the native guard knows which one ended.
    async sessionState(state) {
      if (state !== 'closed' && state !== 'failed') return;
      const peer = role.verifiedPeer;
      if (!peer) return;
      try {
        const status = await invoke('password_guard_status', { source: peer });
        if (role.verifiedPeer === peer && status?.verifiedSource !== peer) role.verifiedPeer = '';
      } catch (err) {
        log.warn('[WebRTC] Unable to read the password guard; forgetting the verified controller:', err);
        if (role.verifiedPeer === peer) role.verifiedPeer = '';
      }
    },
  };
}
