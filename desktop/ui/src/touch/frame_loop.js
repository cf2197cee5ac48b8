// The frame loop behind edge auto-pan. It runs only while `active()` holds (a zoomed picture is
// shown) and stops itself otherwise; `wake()` starts it again. A loop left running for nothing
// keeps the page rendering every frame, awake or idle.
const MAX_FRAME_S = 0.05;

// deps: active() → boolean, step(seconds since the last frame), frame(fn) (requestAnimationFrame)
export function createFrameLoop({ active, step, frame }) {
  let running = false;
  let last = null;
  function tick(now) {
    if (!active()) {
      running = false;
      return;
    }
    step(last === null ? 1 / 60 : Math.min(MAX_FRAME_S, (now - last) / 1000));
    last = now;
    frame(tick);
  }
  return {
    wake() {
      if (running || !active()) return;
      running = true;
      last = null;
      frame(tick);
    },
    get running() {
      return running;
    },
  };
}
