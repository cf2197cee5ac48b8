// The host's media in the session view: the main picture tuned for latency, the round foveated
// overlay, the audio, the playback watchdog and the statistics loop.
import { log } from '../log_panel.js';
import { t } from '../i18n.js';
import { isNative } from '../native.js';
import { sampleStats, statsLine, qualityOf, fpsText, bitrateText } from './stats.js';

const $ = (id) => document.getElementById(id);
const WATCHDOG_MS = 2000;
const REBUILD_AFTER_STALLS = 6;
const WATCHDOG_REBUILD_GAP_MS = 45000;

function lowLatency(receiver, failText) {
  if (!receiver) return;
  try {
    if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
    if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = 0;
  } catch (err) {
    log(`${failText} ${err && err.message ? err.message : err}`, 'warn');
  }
}

const currentTrack = (el) => (el.srcObject && el.srcObject.getTracks ? el.srcObject.getTracks()[0] : null);

export function createMedia(call, view) {
  let watchdog = null;
  let healthTick = null;
  let foveated = null;

  function showSession() {
    const c = $('remote-video-container');
    c.style.display = 'block';
    c.classList.add('active');
    c.classList.remove('greyed');
    c.focus({ preventScroll: true });
    const panel = document.querySelector('.glass-container');
    if (panel) panel.style.display = 'none';
  }

  function startWatchdog(videoEl) {
    if (watchdog) return;
    let lastTime = -1;
    let lastFrames = -1;
    let stalls = 0;
    let lastRebuildAsk = 0;
    watchdog = setInterval(() => {
      if (!videoEl.srcObject) {
        clearInterval(watchdog);
        watchdog = null;
        return;
      }
      const time = videoEl.currentTime;
      const q = videoEl.getVideoPlaybackQuality ? videoEl.getVideoPlaybackQuality() : null;
      const frames = q ? q.totalVideoFrames : 0;
      if (time === lastTime && frames === lastFrames && !videoEl.paused) {
        stalls += 1;
        if (stalls >= 2) {
          log('[Video] 偵測到影片無新幀，嘗試恢復播放...', 'warn');
          videoEl.play().catch(() => {});
        }
        if (stalls >= REBUILD_AFTER_STALLS) {
          const pc = call.pc;
          const now = Date.now();
          if (pc && ['connected', 'connecting'].includes(pc.connectionState) &&
              ['connected', 'completed'].includes(pc.iceConnectionState) && now - lastRebuildAsk > WATCHDOG_REBUILD_GAP_MS) {
            lastRebuildAsk = now;
            call.rebuildInteractiveTransport('video has no decoded frames while ICE is connected');
          }
          stalls = 0;
        }
      } else {
        stalls = 0;
      }
      if (videoEl.paused && videoEl.dataset.played === 'true') {
        log('[Video] 影片意外暫停，恢復播放...', 'warn');
        videoEl.play().catch(() => {});
      }
      lastTime = time;
      lastFrames = frames;
    }, WATCHDOG_MS);
  }

  function attachFoveated(e) {
    log('[WebRTC] 收到感知優先 (Foveated) 軌道');
    if (!foveated) {
      foveated = document.createElement('video');
      foveated.id = 'foveated-video';
      foveated.autoplay = true;
      foveated.playsInline = true;
      foveated.muted = true;
      Object.assign(foveated.style, {
        position: 'absolute', pointerEvents: 'none', width: '400px', height: '400px', borderRadius: '200px',
        boxShadow: '0 0 20px rgba(0,0,0,0.5)', zIndex: '100', left: '-400px', top: '-400px', objectFit: 'cover',
      });
      $('remote-video-container').append(foveated);
      window.addEventListener('mousemove', (m) => {
        foveated.style.left = `${m.clientX - 200}px`;
        foveated.style.top = `${m.clientY - 200}px`;
      });
    }
    foveated.srcObject = e.streams[0] || new MediaStream([e.track]);
  }

  function attachVideo(e) {
    const videoEl = $('remote-video');
    const track = e.track;
    const old = currentTrack(videoEl);
    if (old && old !== track) {
      old.stop();
      videoEl.srcObject = null;
    }
    try {
      if (!videoEl.srcObject || !currentTrack(videoEl) || currentTrack(videoEl).readyState === 'ended') {
        try {
          track.contentHint = 'detail';
        } catch (err) {
          log(`[WebRTC] 設定視訊 contentHint=detail 失敗: ${err}`, 'warn');
        }
        videoEl.srcObject = new MediaStream([track]);
        videoEl.style.imageRendering = 'auto';
        videoEl.style.filter = 'none';
        videoEl.onloadedmetadata = () => log(`[Video] remote metadata ${videoEl.videoWidth}x${videoEl.videoHeight}`);
        videoEl.onresize = () => log(`[Video] remote resize ${videoEl.videoWidth}x${videoEl.videoHeight}`);
        if ('playoutDelayHint' in videoEl) videoEl.playoutDelayHint = 0;
        videoEl.playsInline = true;
        videoEl.muted = true;
        videoEl.disablePictureInPicture = true;
        videoEl.onplaying = () => {
          videoEl.dataset.played = 'true';
          if (!isNative) {
            view.placeIndicator(0.5, 0.5);
          }
        };
        startWatchdog(videoEl);
        videoEl.play().catch((err) => log(`[WebRTC] 視訊自動播放受阻，等待手動啟動或黑屏提示: ${err}`, 'warn'));
      }
      view.setup(videoEl);
      startHealthTick();
    } catch (err) {
      log(`[WebRTC] 視訊播放調用失敗: ${err && err.message ? err.message : err}`, 'error');
    }
  }

  function attachAudio(e) {
    log('[WebRTC] 收到遠端音訊軌道');
    lowLatency(e.receiver, '[WebRTC] 音訊 jitter buffer 設定失敗:');
    let audio = $('remote-audio');
    if (!audio) {
      audio = document.createElement('audio');
      audio.id = 'remote-audio';
      audio.autoplay = true;
      document.body.append(audio);
    }
    const old = currentTrack(audio);
    if (old && old !== e.track) {
      old.stop();
      audio.srcObject = null;
    }
    if (!audio.srcObject || !currentTrack(audio) || currentTrack(audio).readyState === 'ended') {
      audio.srcObject = e.streams[0] || new MediaStream([e.track]);
      audio.muted = true;
      audio.play().then(() => {
        audio.muted = false;
      }, () => {});
    }
  }

  function startHealthTick() {
    if (healthTick) return;
    healthTick = setInterval(() => call.healthTick(), 1000);
  }

  return {
    onTrack(e) {
      log(`[WebRTC] 收到遠端視訊軌道: ${e.track.kind}`);
      if (e.track.kind === 'audio') {
        attachAudio(e);
        return;
      }
      lowLatency(e.receiver, '[WebRTC] 設定低延遲 jitter buffer 失敗:');
      showSession();
      const v = $('remote-video');
      v.style.cursor = 'default';
      if (e.track.id === 'foveated' || e.track.label === 'foveated') attachFoveated(e);
      else attachVideo(e);
    },
    stopRemoteMedia() {
      for (const id of ['remote-video', 'remote-audio', 'foveated-video']) {
        const el = $(id);
        if (!el || !el.srcObject) continue;
        for (const tr of el.srcObject.getTracks()) tr.stop();
        el.srcObject = null;
      }
    },
  };
}

// One 2 s loop for the page's lifetime: the console line, the measured values and the label.
// reset() blanks what a call measured, when its view ends; retranslate() re-labels the quality
// after a language switch (the label is kept as its key, not as a text of one language).
export function startStatsLoop(call) {
  let tick = 0;
  let prev = null;
  let prevPc = null;
  let warnedPc = null;
  const ensureDot = () => {
    let dot = $('floating-network-indicator');
    const container = $('remote-video-container');
    if (!dot && container) {
      dot = document.createElement('div');
      dot.id = 'floating-network-indicator';
      Object.assign(dot.style, {
        position: 'absolute', top: '16px', left: '50%', transform: 'translateX(-50%)', width: '8px', height: '8px',
        borderRadius: '50%', transition: 'background-color 0.5s', zIndex: '1002', pointerEvents: 'none',
      });
      container.append(dot);
    }
    return dot;
  };
  // Writes only what changed: an equal text or colour written again still repaints.
  const set = (id, text) => {
    const el = $(id);
    if (el && el.textContent !== text) el.textContent = text;
  };
  const painted = new WeakMap();
  const paint = (el, color) => {
    if (el && painted.get(el) !== color) {
      painted.set(el, color);
      el.style.backgroundColor = color;
    }
  };
  let shown = null; // the quality on show, or null
  let blank = true; // nothing of a call is on show
  const timer = setInterval(async () => {
    tick += 1;
    const pc = call.pc;
    // No call, or its view has ended while its connection lingers (the next call closes it).
    const ended = () => call.pc !== pc || call.target === null;
    if (!pc || ended()) {
      reset();
      return;
    }
    if (pc !== prevPc) {
      prevPc = pc;
      prev = null;
    }
    if (pc.connectionState === 'closed' || pc.connectionState === 'failed') {
      if (warnedPc !== pc) {
        warnedPc = pc;
        log(`[Stats] 連線已 ${pc.connectionState}，停止輸出統計（重新連線後自動恢復）`, 'warn');
        paintQuality(null);
      }
      return;
    }
    let report;
    try {
      report = await pc.getStats();
    } catch (err) {
      log(`[Stats] #${tick} getStats() 失敗: ${err && err.message ? err.message : err}`, 'warn');
      return;
    }
    const sample = sampleStats(report, prev, Date.now());
    const line = statsLine(sample, prev, pc.connectionState, pc.iceConnectionState);
    if (line) console.log(line);
    prev = sample;
    if (ended()) return;
    blank = false;
    set('val-metric-actual-fps', fpsText(sample.fps));
    set('val-metric-actual-bitrate', bitrateText(sample.bytesPerSecond));
    paintQuality(sample.measured ? qualityOf(sample.rttMs, sample.loss) : null);
  }, 2000);

  const qualityText = (q) => {
    const text = t(q.key);
    return text && text !== q.key ? text : q.fallback;
  };
  // null: nothing measured (not connected yet, or the connection failed): "-" in grey.
  function paintQuality(q) {
    shown = q;
    const label = $('quality-label');
    const indicator = $('quality-indicator');
    const color = q ? q.color : '#6b7280';
    if (label && indicator) {
      set('quality-label', q ? qualityText(q) : '-');
      paint(indicator, q ? q.color : '');
    }
    paint(ensureDot(), color);
  }
  // The values as before any call.
  function reset() {
    if (blank) return;
    blank = true;
    prev = null;
    set('val-metric-actual-fps', '-');
    set('val-metric-actual-bitrate', '-');
    paintQuality(null);
  }
  return {
    timer,
    reset,
    retranslate() {
      if (shown) set('quality-label', qualityText(shown));
    },
  };
}
